"""Zone-file faults while the library serves: a full file system (RLIMIT_FSIZE, and a small
tmpfs where mounting works), a directory that cannot be written or does not exist, the zone
file deleted, and kill -9 in the middle of a burst of saves, 50 times. In every case the file
holds the old table or the new one, whole, and no temporary file is left beside it; an edit
that cannot be saved returns -1 with the save's errno and leaves the table as it was.

Links another user planted at the zone path (in a sticky, world-writable directory) are never
written through, an operator's own link is, and a file edited by hand is read again before an
API edit lands on top of it.

The faults that change the process (a file-size limit, a kill) are run in a child host: this
file run as a script, which loads the library named by $QV_LIB."""
import ctypes
import errno
import json
import os
import pathlib
import random
import signal
import subprocess
import sys
import time

import pytest

from programs import program

BASE = [f"base{i} A 192.0.2.{i + 1}" for i in range(30)]
DOMAIN = "faults.test"


def zone_text(records):
    return "".join(line + "\n" for line in records)


def records_in(path):
    """(name, value) of every record line of a zone file, in order."""
    out = []
    for line in pathlib.Path(path).read_text().splitlines():
        words = line.split()
        if len(words) >= 3 and not words[0].startswith("#"):
            out.append((words[0], words[2]))
    return out


def stray_files(directory, zone_name="zone.conf"):
    return sorted(p.name for p in pathlib.Path(directory).iterdir() if p.name != zone_name)


def base_records():
    return [(line.split()[0], line.split()[2]) for line in BASE]


# ---------------------------------------------------------------------------
# The child host
# ---------------------------------------------------------------------------
def child_host(mode, zone):
    import ctypes
    import resource

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import qvhost
    lib = qvhost.load_library()
    assert lib.dns_init(zone.encode(), DOMAIN.encode(), 60) == 0
    if mode == "burst":
        # Saves without pause until killed; each add is one whole save. The
        # parent looks at the directory between "ready" and "go".
        print("ready", flush=True)
        sys.stdin.readline()
        i = 0
        while True:
            lib.dns_zone_add(f"k{i}".encode(), f"198.51.100.{i % 250}".encode(), None)
            i += 1
    if mode == "fsize":
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails, EFBIG
        size = os.path.getsize(zone)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size // 2, resource.RLIM_INFINITY))
        added = lib.dns_zone_add(b"new", b"192.0.2.200", None)
        during = {"added": added, "errno": ctypes.get_errno(), "count": lib.dns_zone_count(),
                  "find": json.loads(lib.dns_zone_find(b"new") or b"null"),
                  "records": records_in(zone), "stray": stray_files(os.path.dirname(zone))}
        resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY,) * 2)
        lib.dns_zone_add(b"after", b"192.0.2.201", None)
        after = {"count": lib.dns_zone_count(), "records": records_in(zone),
                 "stray": stray_files(os.path.dirname(zone))}
        print(json.dumps({"during": during, "after": after}), flush=True)
        lib.dns_shutdown()
        return
    if mode == "add":
        # Run as another user: one add, and what it left.
        ctypes.set_errno(0)
        added = lib.dns_zone_add(b"new", b"192.0.2.200", None)
        print(json.dumps({"added": added, "errno": ctypes.get_errno(),
                          "count": lib.dns_zone_count(), "find": lib.dns_zone_find(b"new")
                          is not None}), flush=True)
        lib.dns_shutdown()
        return
    raise SystemExit(f"unknown mode {mode}")


def die_with_parent():
    """A burst child saves until killed: it must not outlive a test that fails early."""
    import ctypes

    pr_set_pdeathsig = 1
    ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGKILL, 0, 0, 0)


def run_child(mode, zone, **kw):
    return subprocess.Popen([sys.executable, os.path.abspath(__file__), mode, str(zone)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            preexec_fn=die_with_parent, **kw)


def start_burst(zone):
    """A child host that has loaded the zone and waits for go() before its burst."""
    child = run_child("burst", zone)
    assert child.stdout.readline().strip() == "ready"
    return child


def go(child):
    child.stdin.write("go\n")
    child.stdin.flush()


def kill(child):
    child.kill()
    child.wait()
    child.stdin.close()
    child.stdout.close()


# ---------------------------------------------------------------------------
# Tests
# ---------------------------------------------------------------------------
def expect_refused_add(lib, errnos, count):
    """An add that cannot be saved: -1 with one of errnos, and the table as it was."""
    ctypes.set_errno(0)
    assert lib.dns_zone_add(b"new", b"192.0.2.200", None) == -1
    assert ctypes.get_errno() in errnos, os.strerror(ctypes.get_errno())
    assert lib.dns_zone_count() == count
    assert lib.dns_zone_find(b"new") is None


def check_fault_then_recovery(lib, zone, make_fault, clear_fault, errnos):
    """Under the fault an add is refused and changes neither the table nor the file; once it
    is gone, the next save writes the whole table."""
    assert lib.dns_init(str(zone).encode(), DOMAIN.encode(), 60) == 0
    try:
        make_fault()
        try:
            expect_refused_add(lib, errnos, len(BASE))
            assert records_in(zone) == base_records(), "the file changed under the fault"
            assert stray_files(zone.parent) == []
        finally:
            clear_fault()
        assert lib.dns_zone_add(b"after", b"192.0.2.201", None) == 0
        assert records_in(zone) == base_records() + [("after", "192.0.2.201")]
        assert stray_files(zone.parent) == []
    finally:
        lib.dns_shutdown()


def test_file_size_limit_keeps_the_old_file_whole(tmp_path):
    zone = tmp_path / "zone.conf"
    zone.write_text(zone_text(BASE))
    child = run_child("fsize", zone)
    out, _ = child.communicate(timeout=60)
    assert child.returncode == 0
    result = json.loads(out.splitlines()[-1])
    during, after = result["during"], result["after"]
    for part in (during, after):
        part["records"] = [tuple(r) for r in part["records"]]
    assert during["records"] == base_records(), "a failed save changed the file"
    assert during["stray"] == [] and after["stray"] == []
    assert during["added"] == -1 and during["errno"] == errno.EFBIG
    assert during["count"] == len(BASE) and during["find"] is None
    assert after["records"] == base_records() + [("after", "192.0.2.201")]


def mount(*args):
    return subprocess.run([program("mount"), *args], capture_output=True).returncode == 0


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting a tmpfs needs root")
def test_full_tmpfs_keeps_the_old_file_whole(lib, tmp_path):
    small = tmp_path / "small"
    small.mkdir()
    if not mount("-t", "tmpfs", "-o", "size=64k", "tmpfs", str(small)):
        pytest.skip("tmpfs cannot be mounted here")
    try:
        zone = small / "zone.conf"
        zone.write_text(zone_text(BASE))
        filler = small / "filler"

        def fill():
            # Fill every free block: the next file cannot take even one.
            try:
                with open(filler, "wb") as f:
                    while True:
                        f.write(b"\0" * 4096)
                        f.flush()
            except OSError:
                pass

        def unfill():
            filler.unlink(missing_ok=True)

        def strays_without_filler():
            return [n for n in stray_files(small) if n != "filler"]

        assert lib.dns_init(str(zone).encode(), DOMAIN.encode(), 60) == 0
        try:
            fill()
            try:
                expect_refused_add(lib, {errno.ENOSPC}, len(BASE))
                assert records_in(zone) == base_records(), "the file changed on a full disk"
                assert strays_without_filler() == []
            finally:
                unfill()
            assert lib.dns_zone_add(b"after", b"192.0.2.201", None) == 0
            assert records_in(zone) == base_records() + [("after", "192.0.2.201")]
            assert stray_files(small) == []
        finally:
            lib.dns_shutdown()
    finally:
        subprocess.run([program("umount"), "-l", str(small)])


def read_only_directory(directory):
    """Makes directory unwritable, even for root; returns the undo, or None when impossible."""
    if os.geteuid() != 0:
        directory.chmod(0o555)
        return lambda: directory.chmod(0o755)
    if mount("--bind", str(directory), str(directory)):
        if mount("-o", "remount,ro,bind", str(directory)):
            return lambda: subprocess.run([program("umount"), "-l", str(directory)])
        subprocess.run([program("umount"), "-l", str(directory)])
    chattr = program("chattr")
    if subprocess.run([chattr, "+i", str(directory)], capture_output=True).returncode == 0:
        return lambda: subprocess.run([chattr, "-i", str(directory)])
    return None


def test_unwritable_directory_keeps_the_old_file(lib, tmp_path):
    directory = tmp_path / "zones"
    directory.mkdir()
    zone = directory / "zone.conf"
    zone.write_text(zone_text(BASE))
    probe = tmp_path / "probe"
    probe.mkdir()
    undo = read_only_directory(probe)
    if undo is None:
        pytest.skip("no way to make a directory unwritable for root here "
                    "(no bind mount, no chattr)")
    undo()
    state = {}

    def fault():
        state["undo"] = read_only_directory(directory)

    def clear():
        state["undo"]()

    # A read-only bind mount gives EROFS, an immutable directory EPERM, mode 0555 EACCES.
    check_fault_then_recovery(lib, zone, fault, clear, {errno.EROFS, errno.EPERM, errno.EACCES})


@pytest.mark.parametrize("missing", ["absent", "absent/deeper"])
def test_missing_directory_refuses_the_add(lib, tmp_path, missing):
    # No directory is created, not even one missing level.
    zone = tmp_path / missing / "zone.conf"
    assert lib.dns_init(str(zone).encode(), DOMAIN.encode(), 60) == 0
    try:
        expect_refused_add(lib, {errno.ENOENT}, 0)
        assert not (tmp_path / "absent").exists()
    finally:
        lib.dns_shutdown()


# ---------------------------------------------------------------------------
# Another user: links at the zone path, and a directory the host cannot write
# ---------------------------------------------------------------------------
def as_nobody(*command, **kw):
    return subprocess.run([program("setpriv"), "--reuid=65534", "--regid=65534",
                           "--clear-groups", *command], capture_output=True, text=True,
                          timeout=30, **kw)


def nobody_available():
    return os.geteuid() == 0 and as_nobody("true").returncode == 0


needs_nobody = pytest.mark.skipif(not nobody_available(),
                                  reason="needs root and setpriv to act as a second user")


@pytest.fixture
def shared_dir():
    """A sticky, world-writable directory like /tmp, that every user can reach."""
    import shutil
    import tempfile
    path = pathlib.Path(tempfile.mkdtemp(prefix="qv-shared-", dir="/tmp"))
    path.chmod(0o1777)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def secret_dir(tmp_path):
    """A root-only directory holding a root-only file."""
    secret = tmp_path / "secret"
    secret.mkdir(mode=0o700)
    (secret / "target").write_text("root only\n")
    (secret / "target").chmod(0o600)
    return secret


@needs_nobody
@pytest.mark.parametrize("points_to", ["target", "absent"], ids=["to-a-file", "dangling"])
def test_link_planted_by_another_user_is_not_written_through(lib, shared_dir, secret_dir,
                                                              points_to):
    zone = shared_dir / "zone.conf"
    assert lib.dns_init(str(zone).encode(), DOMAIN.encode(), 60) == 0
    try:
        planted = as_nobody("ln", "-s", str(secret_dir / points_to), str(zone))
        assert planted.returncode == 0, planted.stderr
        expect_refused_add(lib, {errno.EACCES}, 0)
        assert (secret_dir / "target").read_text() == "root only\n"
        assert sorted(p.name for p in secret_dir.iterdir()) == ["target"]
        assert zone.is_symlink() and sorted(p.name for p in shared_dir.iterdir()) == ["zone.conf"]
    finally:
        lib.dns_shutdown()


@pytest.mark.parametrize("where", ["private", "shared"])
def test_operators_own_link_is_written_through(lib, tmp_path, shared_dir, where):
    # Root's link in a directory of its own, or in a sticky one that root owns.
    real = tmp_path / "real"
    real.mkdir()
    (real / "zone.conf").write_text(zone_text(BASE))
    links = tmp_path if where == "private" else shared_dir
    zone = links / "zone.conf"
    zone.symlink_to(real / "zone.conf")
    assert lib.dns_init(str(zone).encode(), DOMAIN.encode(), 60) == 0
    try:
        assert lib.dns_zone_add(b"new", b"192.0.2.200", None) == 0
        assert zone.is_symlink()
        assert records_in(real / "zone.conf") == base_records() + [("new", "192.0.2.200")]
        assert stray_files(real) == []
    finally:
        lib.dns_shutdown()


@needs_nobody
def test_unwritable_directory_as_another_user_refuses_the_add(shared_dir):
    for needed in (os.environ.get("QV_LIB", ""), os.path.abspath(__file__)):
        if as_nobody("test", "-r", needed).returncode != 0:
            pytest.skip(f"{needed} cannot be read by a second user here")
    zones = shared_dir / "zones"
    zones.mkdir(mode=0o755)  # root's: others may read, not write
    zone = zones / "zone.conf"
    zone.write_text(zone_text(BASE))
    done = as_nobody(sys.executable, os.path.abspath(__file__), "add", str(zone),
                     env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.splitlines()[-1])
    assert result == {"added": -1, "errno": errno.EACCES, "count": len(BASE), "find": False}
    assert records_in(zone) == base_records() and stray_files(zones) == []


# ---------------------------------------------------------------------------
# Hand edits
# ---------------------------------------------------------------------------
def test_hand_edit_survives_an_api_add(serve):
    import qvhost
    server = serve("www A 192.0.2.10\nold A 192.0.2.20\n# note\n", domain=DOMAIN)
    # Edited in place, as an editor that keeps the inode does.
    with open(server.zone_path, "r+") as f:
        f.write("www A 192.0.2.99\n# note\n")
        f.truncate()
    assert server.lib.dns_zone_add(b"printer", b"192.0.2.30", None) == 0
    assert records_in(server.zone_path) == [("www", "192.0.2.99"), ("printer", "192.0.2.30")]
    assert "# note" in server.zone_path.read_text()
    assert server.lib.dns_zone_find(b"old") is None
    assert json.loads(server.lib.dns_zone_find(b"www"))["value"] == "192.0.2.99"
    answer = qvhost.udp(server.port, f"www.{DOMAIN}").answer
    assert [rr.address for rrset in answer for rr in rrset] == ["192.0.2.99"]


def test_hand_edit_that_cannot_be_read_refuses_the_add(serve):
    server = serve("www A 192.0.2.10\n", domain=DOMAIN)
    # Grown by hand past the 1 MiB the reader holds: the edit is refused, nothing is lost.
    with open(server.zone_path, "a") as f:
        f.write(("#" + "y" * 1000 + "\n") * 1100)
    before = server.zone_path.read_bytes()
    expect_refused_add(server.lib, {errno.EFBIG}, 1)
    assert server.zone_path.read_bytes() == before
    assert json.loads(server.lib.dns_zone_find(b"www"))["value"] == "192.0.2.10"


def test_zone_file_deleted_while_serving(serve):
    import qvhost
    server = serve(zone_text(BASE), domain=DOMAIN)
    server.zone_path.unlink()
    assert qvhost.udp(server.port, f"base3.{DOMAIN}").answer, "the table went with the file"
    assert server.lib.dns_zone_add(b"new", b"192.0.2.200", None) == 0
    # The save writes the whole table again, not just the change.
    assert records_in(server.zone_path) == base_records() + [("new", "192.0.2.200")]
    assert stray_files(server.zone_path.parent) == []
    assert qvhost.udp(server.port, f"new.{DOMAIN}").answer


def test_kill_9_during_a_burst_of_saves(tmp_path):
    zone = tmp_path / "zone.conf"
    zone.write_text(zone_text(BASE))
    rng = random.Random(9)
    previous = 0
    rounds = 50
    for round_ in range(rounds):
        child = start_burst(zone)
        try:
            # The init has loaded the file: any temporary file of an earlier kill is gone.
            assert stray_files(tmp_path) == [], f"round {round_}: {stray_files(tmp_path)}"
            go(child)
            time.sleep(rng.uniform(0.02, 0.15))
        finally:
            kill(child)
        # Old or new, whole: the base records, then k0..kN for some N, nothing cut.
        records = records_in(zone)
        assert records[:len(BASE)] == base_records(), f"round {round_}: base records lost"
        added = records[len(BASE):]
        names = [name for name, _ in added]
        assert len(set(names)) == len(names)
        for name, value in added:
            i = int(name[1:])
            assert value == f"198.51.100.{i % 250}", f"round {round_}: {name} {value}"
        assert sorted(int(n[1:]) for n in names) == list(range(len(names))), \
            f"round {round_}: not a whole state: {names}"
        assert zone.read_text().endswith("\n"), f"round {round_}: the file ends mid-line"
        previous = len(names)
    assert previous > 0, "no save completed in any round"
    kill(start_burst(zone))
    assert stray_files(tmp_path) == []


if __name__ == "__main__":
    child_host(sys.argv[1], sys.argv[2])
