"""quorvane-dnsctl against a running quorvane-dnsd: every command (status, stats, metrics,
reload, list, find, set, unset) with the zone's answers changing as it says; bad input
(unknown command, wrong arguments, a bad TTL, a name without records) exits 1 with a
message, a bad command line exits 2, an absent server exits 1; the socket is 0600 and
comes from $RUNTIME_DIRECTORY as the unit gives it; a non-socket at its path stops the
start, and the socket is removed at the stop."""
import json
import os
import stat
import subprocess

import pytest

import qvhost
from qvhost import answers
from test_frontend import Daemon, daemons  # noqa: F401 (daemons is a fixture)


def ctl(sock, *args, env=None):
    return subprocess.run([os.environ["QV_DNSCTL"], "-s", str(sock), *args],
                          env=qvhost.child_env(**(env or {})), capture_output=True, text=True,
                          timeout=60)


@pytest.fixture
def controlled(tmp_path, daemons):
    zone = tmp_path / "z.conf"
    zone.write_text("www A 192.0.2.10 internal:10.0.0.10\nold A 192.0.2.99\nold A 192.0.2.98\n"
                    "old AAAA 2001:db8::99\n")
    sock = tmp_path / "control"
    d = Daemon(tmp_path, args=["--zone-file", str(zone), "--control-socket", str(sock)])
    daemons.append(d)
    return d, sock, zone


def test_every_command(controlled):
    d, sock, zone = controlled
    assert stat.S_IMODE(os.stat(sock).st_mode) == 0o600
    done = ctl(sock, "status")
    assert done.returncode == 0 and done.stderr == "", done
    assert "running yes\n" in done.stdout and "records 4\n" in done.stdout
    stats = json.loads(ctl(sock, "stats").stdout)
    assert stats["zone_records"] == 4
    assert "quorvane_dns_queries_total " in ctl(sock, "metrics").stdout
    assert [r["name"] for r in json.loads(ctl(sock, "list").stdout)] == ["www", "old", "old", "old"]
    assert json.loads(ctl(sock, "find", "www").stdout)["internal"] == "10.0.0.10"

    done = ctl(sock, "set", "new", "A", "192.0.2.7", "-", "77")
    assert done.returncode == 0 and done.stdout == "set new A\n", done
    assert answers(qvhost.udp(d.port, "new.home.arpa")) == [
        ("new.home.arpa", "A", "192.0.2.7", 77)]
    assert ctl(sock, "unset", "old").returncode == 0  # every record of the name
    assert qvhost.udp(d.port, "old.home.arpa").rcode() == 3  # NXDOMAIN
    assert "old" not in zone.read_text()
    assert ctl(sock, "unset", "new", "A").stdout == "unset new A\n"

    zone.write_text("www A 192.0.2.11\nthird A 192.0.2.3\n")
    os.utime(zone, (1, 1))  # a file that stands still for the reload's check
    done = ctl(sock, "reload")
    assert done.returncode == 0 and done.stdout == "reloaded 2 records\n", done
    assert answers(qvhost.udp(d.port, "third.home.arpa"))[0][2] == "192.0.2.3"
    assert d.stop()[0] == 0
    assert not sock.exists()


BAD = [
    (["bogus"], 1, "unknown command"),
    (["status", "extra"], 1, "unknown command"),
    (["find", "nothing"], 1, "No such file or directory"),
    (["set", "x", "A", "192.0.2.1", "-", "ten"], 1, "bad TTL"),
    (["set", "x", "A", "not-an-address"], 1, "cannot set x A: Invalid argument"),
    (["set", "x"], 1, "usage: set"),
    (["unset", "nothing"], 1, "cannot unset nothing"),
    ([], 2, "usage: quorvane-dnsctl"),
    (["set", "x", "A", ""], 2, "empty"),
]


def test_bad_input(controlled, tmp_path):
    d, sock, _ = controlled
    for args, code, text in BAD:
        done = ctl(sock, *args)
        assert done.returncode == code and text in done.stderr and done.stdout == "", (args, done)
    # Nothing changed, and the server still answers.
    assert len(json.loads(ctl(sock, "list").stdout)) == 4
    done = ctl(tmp_path / "absent", "status")
    assert done.returncode == 1 and "cannot connect" in done.stderr
    assert d.stop()[0] == 0


def test_runtime_directory_and_a_file_in_the_way(tmp_path, daemons):
    run = tmp_path / "run"
    run.mkdir()
    d = Daemon(tmp_path, env={"RUNTIME_DIRECTORY": str(run)})
    daemons.append(d)
    done = subprocess.run([os.environ["QV_DNSCTL"], "status"],
                          env=qvhost.child_env(RUNTIME_DIRECTORY=run), capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0 and "running yes" in done.stdout, done
    assert d.stop()[0] == 0
    (run / "control").write_text("not a socket")
    env = qvhost.child_env(DNS_UPSTREAM="127.0.0.254", TMPDIR=tmp_path, RUNTIME_DIRECTORY=run,
                           DNS_LISTEN=f"127.0.0.1:{qvhost.candidate_port()}")
    done = subprocess.run([os.environ["QV_DNSD"]], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 1 and "another kind of file is there" in done.stderr, done
