"""Zone-file faults while the library serves: a full file system (RLIMIT_FSIZE, and a small
tmpfs where mounting works), a directory that cannot be written, the zone file deleted, and
kill -9 in the middle of a burst of saves, 50 times. In every case the file holds the old
table or the new one, whole, no temporary file is left beside it, and the table in memory
stays usable.

The faults that change the process (a file-size limit, a kill) are run in a child host: this
file run as a script, which loads the library named by $QV_LIB."""
import json
import os
import pathlib
import random
import signal
import subprocess
import sys
import time

import pytest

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
        during = {"added": added, "count": lib.dns_zone_count(),
                  "find": json.loads(lib.dns_zone_find(b"new") or b"null"),
                  "records": records_in(zone), "stray": stray_files(os.path.dirname(zone))}
        resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY,) * 2)
        lib.dns_zone_add(b"after", b"192.0.2.201", None)
        after = {"count": lib.dns_zone_count(), "records": records_in(zone),
                 "stray": stray_files(os.path.dirname(zone))}
        print(json.dumps({"during": during, "after": after}), flush=True)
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
def check_fault_then_recovery(lib, zone, make_fault, clear_fault):
    """Under the fault an add changes the table but not the file; once it is gone, the next
    save writes the whole table."""
    assert lib.dns_init(str(zone).encode(), DOMAIN.encode(), 60) == 0
    try:
        make_fault()
        try:
            lib.dns_zone_add(b"new", b"192.0.2.200", None)
            assert records_in(zone) == base_records(), "the file changed under the fault"
            assert stray_files(zone.parent) == []
            assert lib.dns_zone_count() == len(BASE) + 1
            assert json.loads(lib.dns_zone_find(b"new"))["value"] == "192.0.2.200"
        finally:
            clear_fault()
        assert lib.dns_zone_add(b"after", b"192.0.2.201", None) == 0
        assert records_in(zone) == base_records() + [("new", "192.0.2.200"),
                                                     ("after", "192.0.2.201")]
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
    assert during["count"] == len(BASE) + 1 and during["find"]["value"] == "192.0.2.200"
    assert after["records"] == base_records() + [("new", "192.0.2.200"),
                                                 ("after", "192.0.2.201")]


def mount(*args):
    return subprocess.run(["mount", *args], capture_output=True).returncode == 0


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
                lib.dns_zone_add(b"new", b"192.0.2.200", None)
                assert records_in(zone) == base_records(), "the file changed on a full disk"
                assert strays_without_filler() == []
                assert lib.dns_zone_count() == len(BASE) + 1
            finally:
                unfill()
            assert lib.dns_zone_add(b"after", b"192.0.2.201", None) == 0
            assert records_in(zone) == base_records() + [("new", "192.0.2.200"),
                                                         ("after", "192.0.2.201")]
            assert stray_files(small) == []
        finally:
            lib.dns_shutdown()
    finally:
        subprocess.run(["umount", "-l", str(small)])


def read_only_directory(directory):
    """Makes directory unwritable, even for root; returns the undo, or None when impossible."""
    if os.geteuid() != 0:
        directory.chmod(0o555)
        return lambda: directory.chmod(0o755)
    if mount("--bind", str(directory), str(directory)):
        if mount("-o", "remount,ro,bind", str(directory)):
            return lambda: subprocess.run(["umount", "-l", str(directory)])
        subprocess.run(["umount", "-l", str(directory)])
    if subprocess.run(["chattr", "+i", str(directory)], capture_output=True).returncode == 0:
        return lambda: subprocess.run(["chattr", "-i", str(directory)])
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

    check_fault_then_recovery(lib, zone, fault, clear)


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
