"""Forwarding never holds up serving, checked through quorvane-dnsd and fake upstreams on
127.0.0.x port 53: local answers stay fast while outside queries wait on an upstream that
never answers or that drips wrong-ID datagrams; a forward with no answer ends after its
3-second budget however many datagrams arrive; an upstream where nothing listens is left at once; a forward
over TCP holds no other connection; stop ends the forwards in flight and answers none; a host
may exit with the server (and its forwarder) still running."""
import ctypes
import multiprocessing
import os
import resource
import select
import socket
import statistics
import subprocess
import sys
import time

import dns.flags
import dns.message
import dns.query
import dns.rcode
import pytest

import fakedns
import programs
import qvhost
from test_frontend import Daemon, daemons  # noqa: F401 (daemons is a fixture)

needs_port_53 = pytest.mark.skipif(not fakedns.can_bind_port_53(),
                                   reason="a fake upstream on port 53 needs root")

WAITING = 20
FORWARD_BUDGET = 3.0  # a forward that gets no answer ends in SERVFAIL after this
ATTEMPTS_PER_UPSTREAM = 3  # a lone upstream is asked once a second for the budget


def send_outside_queries(port, count=WAITING, prefix="wait", spread=False):
    """count UDP queries for names outside the zone, one socket each, not awaited; with
    spread, each from a /24 of its own (one network holds only a share of the forwards)."""
    sockets = []
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((f"127.0.{i + 1}.1" if spread else qvhost.LOOPBACK, 0))
        s.sendto(qvhost.make_query(f"{prefix}{i}.outside.test").to_wire(), (qvhost.LOOPBACK, port))
        sockets.append(s)
    return sockets


def check_local_answers(port, rounds=50):
    """`rounds` exchanges for a name of the bundled zone, each answered, their times within
    the bounds of qvhost.check_answer_times."""
    times = []
    for _ in range(rounds):
        start = time.monotonic()
        reply = qvhost.udp(port, "www.home.arpa")
        times.append(time.monotonic() - start)
        assert reply.rcode() == dns.rcode.NOERROR and reply.answer
    print(f"local answers while forwards wait: {qvhost.answer_time_summary(times)}")
    qvhost.check_answer_times(times)


def replies_within(sockets, seconds):
    """(reply, seconds since `start` of the call) for each socket that gets one in time."""
    start = time.monotonic()
    got = {}
    while len(got) < len(sockets):
        left = start + seconds - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([s for s in sockets if s not in got], [], [], left)
        for s in ready:
            got[s] = (dns.message.from_wire(s.recv(4096)), time.monotonic() - start)
    return got


@needs_port_53
@pytest.mark.parametrize("mode", ["silent", "drip"])
def test_local_answers_stay_fast_while_forwards_wait(tmp_path, daemons, mode,  # noqa: F811
                                                     fake_upstreams):
    fake = fake_upstreams(mode=mode)
    d = Daemon(tmp_path, upstream=fake.address)
    daemons.append(d)
    sent_at = time.monotonic()
    waiting = send_outside_queries(d.port)
    check_local_answers(d.port)
    elapsed = time.monotonic() - sent_at
    # Each forward ends in SERVFAIL once its budget is spent, the drip of
    # wrong-ID datagrams notwithstanding; its one upstream was asked again
    # within it, and never more.
    got = replies_within(waiting, FORWARD_BUDGET + 3.0)
    assert len(got) == WAITING
    for reply, at in got.values():
        assert reply.rcode() == dns.rcode.SERVFAIL
        assert FORWARD_BUDGET - 0.2 <= elapsed + at <= FORWARD_BUDGET + 2.5
    asked = {}
    for query, _ in fake.queries:
        name = query.question[0].name.to_text().lower()
        asked[name] = asked.get(name, 0) + 1
    assert len(asked) == WAITING
    assert all(1 <= n <= ATTEMPTS_PER_UPSTREAM for n in asked.values()), asked
    assert d.stop()[0] == 0


@needs_port_53
def test_upstream_where_nothing_listens_is_left_at_once(tmp_path, daemons,  # noqa: F811
                                                        fake_upstreams):
    good = fake_upstreams()
    closed = fakedns.bind_loopback_53(exclude=(good.address,))
    nobody = closed.getsockname()[0]
    closed.close()  # nothing listens there now: the kernel answers port unreachable
    d = Daemon(tmp_path, upstream=f"{nobody},{good.address}")
    daemons.append(d)
    start = time.monotonic()
    reply = qvhost.udp(d.port, "refused.outside.test")
    assert time.monotonic() - start < 0.8, "not the wait of a silent upstream"
    assert qvhost.answers(reply)[0][2] == fakedns.UPSTREAM_A
    assert d.stop()[0] == 0


@needs_port_53
def test_a_forward_over_tcp_holds_no_other_connection(tmp_path, daemons):  # noqa: F811
    silent = fakedns.FakeUpstream(mode="silent")
    try:
        d = Daemon(tmp_path, upstream=silent.address)
        daemons.append(d)
        waiting = socket.create_connection((qvhost.LOOPBACK, d.port), timeout=10)
        waiting.sendall(qvhost.tcp_frame(qvhost.make_query("tcp.outside.test").to_wire()))
        start = time.monotonic()
        assert qvhost.answers(qvhost.tcp(d.port, "www.home.arpa"))
        check_local_answers(d.port, rounds=10)
        # Short of the wait that an answer held behind the forward would take.
        assert time.monotonic() - start < 2 * qvhost.SLOWEST_ANSWER
        reply = dns.message.from_wire(qvhost.read_framed(waiting))
        assert reply.rcode() == dns.rcode.SERVFAIL
        waiting.close()
        assert d.stop()[0] == 0
    finally:
        silent.close()


@needs_port_53
def test_stop_ends_forwards_in_flight_and_answers_none(tmp_path, daemons,  # noqa: F811
                                                       fake_upstreams):
    silent = fake_upstreams(mode="silent")
    d = Daemon(tmp_path, upstream=silent.address)
    daemons.append(d)
    waiting = send_outside_queries(d.port)
    deadline = time.monotonic() + 5
    while len(silent.queries) < WAITING and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len({q.question[0].name for q, _ in silent.queries}) == WAITING, \
        "every forward is in flight"
    start = time.monotonic()
    code, _, _ = d.stop()
    assert code == 0
    assert time.monotonic() - start < 2.0, "stop does not wait for the upstream"
    assert replies_within(waiting, 0.3) == {}


@needs_port_53
def test_forwards_past_the_bound_get_servfail_at_once(tmp_path, daemons,  # noqa: F811
                                                      fake_upstreams):
    # The forwarder holds at most half the descriptors the process may open, two
    # for each forward (an attempt and the one before it): under a limit of 64 that
    # is 16 forwards in flight. The hard limit is set as well, since the front end
    # raises its soft limit to the hard one.
    descriptors, bound, extra = 64, 16, 8
    silent = fake_upstreams(mode="silent")

    def limit_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))

    # One thread of each kind, so that their descriptors leave the forwarder its share.
    d = Daemon(tmp_path, upstream=silent.address,
               env={"DNS_THREADS": "1", "DNS_TCP_THREADS": "1"}, preexec=limit_descriptors)
    daemons.append(d)
    waiting = send_outside_queries(d.port, bound, spread=True)
    deadline = time.monotonic() + 5
    while len(silent.queries) < bound and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len({q.question[0].name for q, _ in silent.queries}) == bound, \
        "every slot holds a forward"
    refused = send_outside_queries(d.port, extra, prefix="over", spread=True)
    got = replies_within(refused, 1.0)
    assert len(got) == extra, "past the bound the answer comes at once"
    assert all(reply.rcode() == dns.rcode.SERVFAIL for reply, _ in got.values())
    assert replies_within(waiting, 0.1) == {}, "the forwards in flight still wait"
    assert len({q.question[0].name for q, _ in silent.queries}) == bound, \
        "nothing past the bound went upstream"
    assert d.stop()[0] == 0


FIRST_ATTEMPT_FLOOR = 1.0  # an attempt's least wait before the next upstream is asked


def timed_udp(port, name):
    start = time.monotonic()
    reply = qvhost.udp(port, name)
    return reply, time.monotonic() - start


def ask_from(source, port, name, tcp=False):
    """A query with RD for name, from the loopback address source."""
    query = dns.query.tcp if tcp else dns.query.udp
    return query(qvhost.make_query(name), qvhost.LOOPBACK, timeout=qvhost.QUERY_TIMEOUT,
                 port=port, source=source)


@needs_port_53
def test_a_dead_first_upstream_costs_only_the_first_miss(tmp_path, daemons,  # noqa: F811
                                                         fake_upstreams):
    # The dead one drops every packet; after its first time-out it is asked last
    # (a probe on the side aside), so the misses after the first go to the live one.
    dead = fake_upstreams(mode="silent")
    live = fake_upstreams(mode="answer", exclude=(dead.address,))
    d = Daemon(tmp_path, upstream=f"{dead.address},{live.address}")
    daemons.append(d)
    first, first_time = timed_udp(d.port, "miss0.outside.test")
    assert qvhost.answers(first)[0][2] == fakedns.UPSTREAM_A
    times = []
    for i in range(1, 21):
        reply, took = timed_udp(d.port, f"miss{i}.outside.test")
        assert reply.rcode() == dns.rcode.NOERROR and qvhost.answers(reply), i
        times.append(took)
    print(f"dead first upstream: first miss {first_time:.3f} s; the next 20: median "
          f"{statistics.median(times):.4f} s, worst {max(times):.4f} s; "
          f"the dead one asked {len(dead.queries)} times")
    assert first_time >= FIRST_ATTEMPT_FLOOR - 0.1, "the first waited for the dead one"
    assert max(times) < FIRST_ATTEMPT_FLOOR, "no later miss waited for the dead one"
    # The first miss, and probes spaced 1 s, 2 s, ... apart.
    assert len(dead.queries) <= 1 + 3
    assert d.stop()[0] == 0


@needs_port_53
def test_a_cold_name_that_takes_the_upstream_0_8_s_is_answered(tmp_path, daemons,  # noqa: F811
                                                               fake_upstreams):
    # Fast answers first teach the forwarder a round trip of a millisecond; the cold
    # name still gets its 0.8 s, and the upstream is not given up for it.
    slow = fake_upstreams(mode="slow-cold")
    slow.DELAY = 0.8
    d = Daemon(tmp_path, upstream=slow.address)
    daemons.append(d)
    for i in range(10):
        assert qvhost.answers(qvhost.udp(d.port, f"warm{i}.outside.test"))
    reply, took = timed_udp(d.port, "cold.outside.test")
    print(f"cold name through a 0.8 s upstream: {dns.rcode.to_text(reply.rcode())} "
          f"in {took:.3f} s")
    assert reply.rcode() == dns.rcode.NOERROR
    assert qvhost.answers(reply)[0][2] == fakedns.UPSTREAM_A
    assert 0.7 <= took < FORWARD_BUDGET
    assert qvhost.answers(qvhost.udp(d.port, "warm-after.outside.test"))
    assert d.stop()[0] == 0


@needs_port_53
def test_clients_outside_recursion_allow_are_refused_without_ra(tmp_path, daemons,  # noqa: F811
                                                                fake_upstreams):
    # 127.0.0.2 is outside this recursion-allow, 127.0.0.1 inside it.
    live = fake_upstreams(mode="answer")
    d = Daemon(tmp_path, upstream=live.address, env={"DNS_RECURSION_ALLOW": "127.0.0.1/32"})
    daemons.append(d)
    outside = ask_from("127.0.0.2", d.port, "far.outside.test")
    assert outside.rcode() == dns.rcode.REFUSED
    assert not outside.flags & dns.flags.RA
    assert not live.queries, "an outside client never reaches the upstream"
    local = ask_from("127.0.0.2", d.port, "www.home.arpa")
    assert local.rcode() == dns.rcode.NOERROR and local.answer
    assert local.flags & dns.flags.AA and not local.flags & dns.flags.RA
    over_tcp = ask_from("127.0.0.2", d.port, "far.outside.test", tcp=True)
    assert over_tcp.rcode() == dns.rcode.REFUSED and not over_tcp.flags & dns.flags.RA

    inside = qvhost.udp(d.port, "far.outside.test")
    assert inside.rcode() == dns.rcode.NOERROR and inside.flags & dns.flags.RA
    assert qvhost.udp(d.port, "www.home.arpa").flags & dns.flags.RA
    # The answer is cached now; the outside client still gets none of it.
    again = ask_from("127.0.0.2", d.port, "far.outside.test")
    assert again.rcode() == dns.rcode.REFUSED and not again.answer
    assert len(live.queries) == 1
    assert d.stop()[0] == 0


def test_recursion_allow_any_is_warned_about_and_a_bad_list_refused(tmp_path, daemons):  # noqa: F811
    d = Daemon(tmp_path, env={"DNS_RECURSION_ALLOW": "any"})
    daemons.append(d)
    assert any("open resolver" in line for line in d.banner), d.banner
    assert d.stop()[0] == 0
    bad = subprocess.run([os.environ["QV_DNSD"], "--recursion-allow", "10.0.0.0/33"],
                         env=qvhost.child_env(DNS_UPSTREAM="127.0.0.9", TMPDIR=tmp_path),
                         capture_output=True, text=True, timeout=30)
    assert bad.returncode == 2
    assert "--recursion-allow: '10.0.0.0/33' is not" in bad.stderr


@needs_port_53
def test_a_cname_leaving_the_zone_is_followed_for_a_stub(tmp_path, daemons,  # noqa: F811
                                                         fake_upstreams):
    # ext is a CNAME to a name outside the zone: with RD, a client that may recurse
    # gets the chain and the upstream's address for its target; with RD clear, or
    # from outside recursion-allow (127.0.0.2 here), the zone's CNAME alone.
    upstream = fake_upstreams(mode="answer")
    zone = tmp_path / "lab.conf"
    zone.write_text("ext CNAME host.other.example.\n")
    d = Daemon(tmp_path, args=["--zone-file", str(zone), "--domain", "lab.example"],
               upstream=upstream.address, env={"DNS_RECURSION_ALLOW": "127.0.0.1/32"})
    daemons.append(d)
    for query in (qvhost.udp, qvhost.tcp):
        reply = query(d.port, "Ext.Lab.Example")
        assert reply.rcode() == dns.rcode.NOERROR
        assert reply.flags & dns.flags.RA and not reply.flags & dns.flags.AA
        assert [(name, rdtype, value) for name, rdtype, value, _ in qvhost.answers(reply)] == [
            ("ext.lab.example", "CNAME", "host.other.example."),
            ("host.other.example", "A", fakedns.UPSTREAM_A)]
        assert reply.question[0].name.to_text() == "Ext.Lab.Example.", "the client's case"
    assert len(upstream.queries) == 1, "the target asked once, then cached"
    authoritative = qvhost.udp(d.port, "ext.lab.example", want_rd=False)
    assert authoritative.flags & dns.flags.AA
    assert [rdtype for _, rdtype, _, _ in qvhost.answers(authoritative)] == ["CNAME"]
    outside = ask_from("127.0.0.2", d.port, "ext.lab.example")
    assert [rdtype for _, rdtype, _, _ in qvhost.answers(outside)] == ["CNAME"]
    assert not outside.flags & dns.flags.RA
    assert d.stop()[0] == 0


libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                       ctypes.c_void_p]
CLONE_NEWNS, MS_BIND, MS_REC, MS_PRIVATE = 0x00020000, 4096, 16384, 1 << 18


def with_resolv_conf(path):
    """A preexec_fn that shows path as /etc/resolv.conf, in a mount namespace of the
    child's own (root only)."""
    source = os.fsencode(str(path))

    def preexec():
        steps = [lambda: libc.unshare(CLONE_NEWNS),
                 lambda: libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None),
                 lambda: libc.mount(source, b"/etc/resolv.conf", None, MS_BIND, None)]
        for step in steps:
            if step() != 0:
                raise OSError(ctypes.get_errno(), "a resolv.conf of the child's own")
    return preexec


@needs_port_53
def test_glibc_resolves_a_name_whose_cname_leaves_the_zone(tmp_path, daemons,  # noqa: F811
                                                           fake_upstreams):
    # getent, through glibc's stub resolver, with quorvane-dnsd on 127.0.0.x:53 as its
    # only name server: "No address associated with hostname" while the CNAME came alone.
    upstream = fake_upstreams(mode="answer")
    listen = fakedns.bind_loopback_53(exclude=(upstream.address,))
    address = listen.getsockname()[0]
    listen.close()
    zone = tmp_path / "lab.conf"
    zone.write_text("ext CNAME host.other.example.\n")
    d = Daemon(tmp_path, args=["--zone-file", str(zone), "--domain", "lab.example"],
               upstream=upstream.address, env={"DNS_LISTEN": f"{address}:53"})
    daemons.append(d)
    resolv = tmp_path / "resolv.conf"
    resolv.write_text(f"nameserver {address}\noptions attempts:1 timeout:5\n")
    done = subprocess.run([programs.program("getent"), "ahostsv4", "ext.lab.example"],
                          preexec_fn=with_resolv_conf(resolv), capture_output=True, text=True,
                          timeout=30)
    print(f"getent ahostsv4 ext.lab.example: {done.returncode} {done.stdout.strip()!r}")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[0] == fakedns.UPSTREAM_A
    assert "host.other.example" in done.stdout
    assert d.stop()[0] == 0


def spoofed_flood(port, stop, per_second, one_name):
    """Outside names the upstream never answers ("junk..."), from 16 /24s of loopback in
    turn (127.0.10.1 to 127.0.25.1, inside the default recursion-allow), at per_second:
    one name throughout, or a new name each time."""
    socks = []
    for network in range(10, 26):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((f"127.0.{network}.1", 0))
        s.setblocking(False)
        socks.append(s)
    start, i = time.monotonic(), 0
    while not stop.is_set():
        s = socks[i % len(socks)]
        name = "junk.outside.test" if one_name else f"junk{i}.outside.test"
        s.sendto(qvhost.make_query(name).to_wire(), (qvhost.LOOPBACK, port))
        i += 1
        for r in socks:
            try:
                while True:
                    r.recv(4096)
            except BlockingIOError:
                pass
        ahead = i / per_second - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
    for s in socks:
        s.close()


@needs_port_53
@pytest.mark.parametrize("one_name", [True, False], ids=["one-name", "new-names"])
def test_spoofed_networks_leave_other_networks_lookups_answered(tmp_path, daemons,  # noqa: F811
                                                                fake_upstreams, one_name):
    # 16 /24s flood names the upstream never answers. The name backs off itself (held
    # after its first budget) and the upstream stays up, as it answers the rest; each of
    # the 16 networks holds a share that shrinks as they come, and the last eighth of
    # the free slots is kept for networks that hold none.
    upstream = fake_upstreams("silent-junk")
    d = Daemon(tmp_path, args=["--threads", "2"], upstream=upstream.address)
    daemons.append(d)
    stop = multiprocessing.Event()
    flooder = multiprocessing.Process(target=spoofed_flood, args=(d.port, stop, 2000, one_name))
    flooder.start()
    try:
        time.sleep(1.0)  # the flood holds what it can by now
        legit = 236
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.200.1", 0))
            # Spread over the flood's time-outs and back-offs.
            answered = qvhost.uncached_lookups_answered(s, d.port, legit, 0.02)
    finally:
        stop.set()
        flooder.join(10)
    print(f"spoofed flood from 16 /24s ({'one name' if one_name else 'new names'}, "
          f"2,000 q/s, never answered): {answered} of {legit} uncached lookups of another "
          f"network answered")
    assert answered >= legit - 3
    assert d.stop()[0] == 0


HOST_EXITS_RUNNING = """
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
assert lib.dns_init(sys.argv[2].encode(), b"lab.example", 60) == 0
assert lib.dns_server_start(b"127.0.0.1", int(sys.argv[3])) == 0
"""


def test_host_may_exit_with_the_server_running(tmp_path):
    zone = tmp_path / "zone.conf"
    zone.write_text("www A 192.0.2.1\n")
    # The sanitizer preload, if any, stays: this child loads the library itself.
    done = subprocess.run([sys.executable, "-c", HOST_EXITS_RUNNING, os.environ["QV_LIB"],
                           str(zone), str(qvhost.candidate_port())],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
