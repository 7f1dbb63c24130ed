"""Fixtures: the loaded library, and a server on a free loopback port over a zone in a temp dir."""
import dataclasses
import pathlib

import pytest

import fakedns
import qvhost

DOMAIN = "lab.example"
TTL = 120


def chain(prefix, links, key_len=None):
    """Zone lines of a CNAME chain prefix1 -> prefix2 -> ... ending at an A record.

    links is the number of CNAME records. With key_len the keys are padded to
    that many characters (in labels of at most 63), so that every owner and
    target is a long name.
    """
    def key(i):
        k = f"{prefix}{i}"
        if not key_len:
            return k
        padded = k + "-" + "x" * (key_len - len(k) - 1)
        return ".".join(padded[at:at + 63] for at in range(0, key_len, 64))

    lines = [f"{key(i)} CNAME {key(i + 1)}.{DOMAIN}." for i in range(1, links + 1)]
    lines.append(f"{key(links + 1)} A 192.0.2.{100 + links}")
    return lines, key


SHORT7, _ = chain("c", 7)
SHORT8, _ = chain("d", 8)
# Keys of 88 characters make every name 100 characters, so a 7-link chain
# gives a reply of 1032 bytes: more than 512, less than 1232 (every record
# after the first is owned by a pointer to the target before it).
LONG7, LONG_KEY = chain("long", 7, key_len=88)

ZONE_LINES = [
    "# system-test zone",
    "@         A      192.0.2.1",
    "@         AAAA   2001:db8::1",
    "host      A      192.0.2.10   300  internal:10.0.0.10",
    "plain     A      192.0.2.11",
    "v6        AAAA   2001:db8::6  internal:10.9.9.9",
    "alias     CNAME  host.lab.example.",
    "upper     CNAME  HOST.LAB.EXAMPLE",
    "apexalias CNAME  lab.example",
    "self      CNAME  self.lab.example",
    "ping      CNAME  pong.lab.example",
    "pong      CNAME  ping.lab.example",
    "outside   CNAME  www.elsewhere.test",
    "dangling  CNAME  nothing.lab.example",
    "badaddr   A      not-an-address",
    "badint    A      192.0.2.12   internal:bogus",
    "www.other.test A 192.0.2.77",
    "x.ent     A      192.0.2.40",
    *SHORT7,
    *SHORT8,
    *LONG7,
]
ZONE = "\n".join(ZONE_LINES) + "\n"


@dataclasses.dataclass
class Server:
    lib: object
    port: int
    zone_path: pathlib.Path
    domain: str
    ttl: int

    def fqdn(self, key):
        return self.domain if key == "@" else f"{key}.{self.domain}"

    def stats(self):
        return self.lib.server_stats()


@pytest.fixture(scope="session")
def lib():
    """The library is process-global: one load per test file (each file is its own process)."""
    return qvhost.load_library()


@pytest.fixture
def serve(lib, tmp_path):
    """Factory: writes a zone file, initialises the library and starts the server on loopback.

    The server is stopped and the library shut down after the test, so every
    test starts from its own zone (counters, cache and query log carry over).
    """
    def start(zone_text=ZONE, domain=DOMAIN, ttl=TTL):
        path = tmp_path / "zone.conf"
        path.write_text(zone_text)
        lib.init(path, domain, ttl)
        port = qvhost.start_server(lib)
        return Server(lib, port, path, domain, ttl)

    yield start
    lib.server_stop()
    lib.shutdown()


@pytest.fixture
def fake_upstreams():
    """Factory: a fakedns.FakeUpstream of the given arguments, closed after the test."""
    made = []

    def make(*args, **kwargs):
        made.append(fakedns.FakeUpstream(*args, **kwargs))
        return made[-1]

    yield make
    for fake in made:
        fake.close()


@pytest.fixture
def server(serve):
    """The server over the default test zone."""
    return serve()
