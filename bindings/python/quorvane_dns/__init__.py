"""Python binding of libquorvane_dns, the embedded DNS server for one zone.

The library holds ONE process-wide zone and ONE server: every ``Library``
object of a process (and every other host code in it that loads the library)
drives the same zone table, the same server, the same counters and the same
query log. Load it once and share the object.

Example::

    import quorvane_dns

    lib = quorvane_dns.Library()            # finds libquorvane_dns.so.1
    with lib.initialised("/srv/zones.conf", "home.arpa", 300):
        with lib.serving("127.0.0.1", 5300):
            lib.zone_add("www", "192.0.2.10", internal="10.0.0.10")
            print(lib.zone_find("www"), lib.server_stats())

Every method raises :class:`DnsError` (naming the C call) when the call
returns -1 or a null text, with one exception: :meth:`Library.zone_find`
returns None for a name that has no record (it never raises LookupError). JSON texts come back as Python
objects, copied out of the library's buffers at once, so they stay valid.
The package is typed (``py.typed``).

The library is found, in this order, at: the ``path`` given to ``Library``;
the file named by the environment variable ``QUORVANE_DNS_LIBRARY``; the
installed ``libquorvane_dns.so.1`` (through the dynamic loader's search path,
then ``ctypes.util.find_library``).
"""
from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import json
import os
import threading
from typing import Any, Dict, Iterator, List, Optional, Union

from . import _version

#: A path argument: text, bytes or an os.PathLike.
PathArg = Union[str, bytes, "os.PathLike[str]"]
#: A JSON object as returned by the library.
Record = Dict[str, Any]

__all__ = ["Library", "DnsError", "find_library", "ABI_MAJOR", "DEFAULT_PORT", "__version__"]
#: The project's version (from the installed metadata, or the source tree's CMakeLists.txt).
__version__ = _version.package_version()

#: The SONAME major version this binding speaks: libquorvane_dns.so.1.
ABI_MAJOR = 1
_SONAME = f"libquorvane_dns.so.{ABI_MAJOR}"
#: The port server_start, serving and resolve use when none is given.
DEFAULT_PORT = 5300

_c_str, _c_int = ctypes.c_char_p, ctypes.c_int
# Every exported function: name -> (argument types, result type).
SIGNATURES = {
    "dns_init": ([_c_str, _c_str, _c_int], _c_int),
    "dns_shutdown": ([], None),
    "dns_version": ([], _c_str),
    "dns_server_start": ([_c_str, _c_int], _c_int),
    "dns_server_stop": ([], None),
    "dns_server_status": ([], _c_int),
    "dns_server_stats": ([], _c_str),
    "dns_server_query_log": ([_c_int], _c_str),
    "dns_zone_count": ([], _c_int),
    "dns_zone_list": ([], _c_str),
    "dns_zone_add": ([_c_str, _c_str, _c_str], _c_int),
    "dns_zone_remove": ([_c_str], _c_int),
    "dns_zone_find": ([_c_str], _c_str),
    "dns_resolve": ([_c_str, _c_str, _c_int], _c_str),
    "dns_set_option": ([_c_str, _c_str], _c_int),
    "dns_zone_set": ([_c_str, _c_str, _c_str, _c_str, _c_int], _c_int),
    "dns_zone_unset": ([_c_str, _c_str], _c_int),
    "dns_zone_reload": ([], _c_int),
}

# The JSON texts live in one buffer per function for the whole process, and
# the next call of the same function overwrites it. ctypes lets go of the GIL
# during a call, so each call and the copy of its text are made under a lock
# of that function, shared by every Library object.
_text_locks = {name: threading.Lock() for name in SIGNATURES}

# What this binding did to each loaded library (keyed by its dlopen handle, so
# every Library object of one library file shares it): whether init succeeded
# since the last shutdown, and the port of the server it started. The C
# library keeps one zone and one server per process; dns_init while
# initialised changes nothing, so the binding has to remember who did it.
_state_lock = threading.Lock()
_initialised: Dict[int, bool] = {}
_serving_port: Dict[int, int] = {}


class DnsError(OSError):
    """A library call failed: it returned -1 or a null text.

    ``call`` names the C function; ``errno`` is set where the library
    reports one (``dns_server_start``), else None.
    """

    def __init__(self, call: str, detail: str, errno: Optional[int] = None) -> None:
        self.call = call
        self.detail = detail
        message = f"{call} failed: {detail}"
        if errno:
            message += f" ({os.strerror(errno)})"
        super().__init__(errno, message)
        self.args = (message,)

    def __str__(self) -> str:
        return self.args[0]

    def __reduce__(self) -> Any:
        # OSError pickles its args, which are not this constructor's.
        return (type(self), (self.call, self.detail, self.errno))


def find_library(path: Optional[PathArg] = None) -> Union[str, bytes]:
    """The path or name of the shared library to load, in the documented order."""
    if path:
        return os.fspath(path)
    env = os.environ.get("QUORVANE_DNS_LIBRARY")
    if env:
        return env
    return _SONAME


def _encode(text: Union[str, bytes, None], what: str) -> Optional[bytes]:
    if text is None:
        return None
    if isinstance(text, bytes):
        return text
    if isinstance(text, str):
        return text.encode("utf-8")
    raise TypeError(f"{what} must be str, bytes or None, not {type(text).__name__}")


def _decode_json(raw: bytes) -> Any:
    return json.loads(raw.decode("utf-8", errors="replace"))


class Library:
    """The loaded library with every exported function declared.

    ``path``: the library file (see the module text for the search order).
    The raw ctypes functions stay reachable as attributes with their C names
    (``lib.dns_zone_count()``) for hosts that want the C results as they are.
    """

    def __init__(self, path: Optional[PathArg] = None) -> None:
        target = find_library(path)
        try:
            self.raw = ctypes.CDLL(target, use_errno=True)
        except OSError as first_error:
            fallback = None if (path or os.environ.get("QUORVANE_DNS_LIBRARY")) else \
                ctypes.util.find_library("quorvane_dns")
            if not fallback:
                raise OSError(f"cannot load the quorvane-dns library {target!r}: {first_error}; "
                              "give its path or set QUORVANE_DNS_LIBRARY") from first_error
            self.raw = ctypes.CDLL(fallback, use_errno=True)
        self.path: str = self.raw._name
        for name, (args, result) in SIGNATURES.items():
            fn = getattr(self.raw, name)
            fn.argtypes = args
            fn.restype = result
        major = self.version().split(".")[0]
        if major != str(ABI_MAJOR):
            raise OSError(f"{self.path} is version {self.version()}; this binding needs "
                          f"major version {ABI_MAJOR}")

    def __getattr__(self, name: str) -> Any:
        # Only reached for names the object does not have: the raw C functions.
        if name.startswith("dns_") and name in SIGNATURES:
            return getattr(self.__dict__["raw"], name)
        raise AttributeError(name)

    # -- helpers --------------------------------------------------------
    def _check(self, call: str, result: int, detail: str) -> int:
        if result == -1:
            raise DnsError(call, detail)
        return result

    def _check_errno(self, call: str, result: int, detail: str) -> int:
        if result == -1:
            raise DnsError(call, detail, ctypes.get_errno() or None)
        return result

    def _text(self, call: str, detail: str, *args: Any) -> Any:
        raw = self._raw_text(call, *args)
        if raw is None:
            raise DnsError(call, detail)
        return _decode_json(raw)

    def _raw_text(self, call: str, *args: Any) -> Optional[bytes]:
        with _text_locks[call]:
            return getattr(self.raw, call)(*args)

    @property
    def _key(self) -> int:
        return self.raw._handle

    # -- library lifecycle ----------------------------------------------
    def init(self, zone_file: Optional[PathArg] = None, domain: Optional[str] = None,
             default_ttl: int = 0) -> None:
        """Sets the zone file, the zone domain and the default TTL and reads the file.

        None (or "") and a TTL of 0 keep the current setting. A call while
        already initialised changes nothing. Raises DnsError on -1.
        """
        zone = os.fsencode(zone_file) if zone_file is not None else None
        result = self.raw.dns_init(zone, _encode(domain, "domain"), int(default_ttl))
        self._check("dns_init", result, "refused (bad domain or zone path, or no memory)")
        with _state_lock:
            _initialised[self._key] = True

    def shutdown(self) -> None:
        """Stops the server and empties the in-memory zone (the file is not written)."""
        self.raw.dns_shutdown()
        with _state_lock:
            _initialised.pop(self._key, None)
            _serving_port.pop(self._key, None)

    def initialised_here(self) -> bool:
        """True after an init through this binding (any Library object of the
        same library file) and before the next shutdown."""
        with _state_lock:
            return _initialised.get(self._key, False)

    def version(self) -> str:
        """The library's version text, "MAJOR.MINOR.PATCH"."""
        return self.raw.dns_version().decode("ascii")

    @contextlib.contextmanager
    def initialised(self, zone_file: Optional[PathArg] = None, domain: Optional[str] = None,
                    default_ttl: int = 0) -> Iterator["Library"]:
        """``with lib.initialised(...):`` init on entry, shutdown on exit.

        Shuts down only what it initialised: inside an outer ``initialised``
        (or after ``init``) the library is already initialised, the settings
        given here are ignored as dns_init ignores them, and the exit leaves
        the outer zone and server as they are.
        """
        owner = not self.initialised_here()
        self.init(zone_file, domain, default_ttl)
        try:
            yield self
        finally:
            if owner:
                self.shutdown()

    # -- server control -------------------------------------------------
    def server_start(self, address: Optional[str] = "127.0.0.1", port: int = DEFAULT_PORT) -> None:
        """Starts the UDP (and TCP) server; returns once the sockets are bound.

        Raises DnsError with ``errno`` (e.g. EADDRINUSE) when it cannot start,
        also when not initialised or already running (then errno is None).
        """
        ctypes.set_errno(0)
        result = self.raw.dns_server_start(_encode(address, "address"), int(port))
        if result == -1:
            err = ctypes.get_errno() or None
            raise DnsError("dns_server_start",
                           f"cannot serve on {address or '0.0.0.0'}:{port}" +
                           ("" if err else ": not initialised, already running or bad port"),
                           err)
        with _state_lock:
            _serving_port[self._key] = int(port)

    def server_stop(self) -> None:
        """Stops the server and waits for its threads. Does nothing when stopped."""
        self.raw.dns_server_stop()
        with _state_lock:
            _serving_port.pop(self._key, None)

    def server_running(self) -> bool:
        """True while the server runs."""
        return self.raw.dns_server_status() == 1

    @contextlib.contextmanager
    def serving(self, address: Optional[str] = "127.0.0.1",
                port: int = DEFAULT_PORT) -> Iterator["Library"]:
        """``with lib.serving(address, port):`` start on entry, stop on exit."""
        self.server_start(address, port)
        try:
            yield self
        finally:
            self.server_stop()

    def server_stats(self) -> Record:
        """The counters as a dict ({} before the first start)."""
        return self._text("dns_server_stats", "no statistics text")

    def server_query_log(self, max_entries: int = 100) -> List[Record]:
        """The latest UDP queries (at most 100), oldest first, as a list of dicts."""
        return self._text("dns_server_query_log", "no query-log text", int(max_entries))

    # -- zone management ------------------------------------------------
    def zone_count(self) -> int:
        """Number of records in the zone table."""
        return self.raw.dns_zone_count()

    def zone_list(self) -> List[Record]:
        """Every record as a list of dicts (name, type, value, [internal,] ttl)."""
        return self._text("dns_zone_list", "no zone list")

    def zone_add(self, name: str, address: str, internal: Optional[str] = None) -> None:
        """Adds an A record or updates the address of the first record of that name.

        Names are relative to the zone domain ("www", "@" for the domain).
        The zone file is rewritten. Raises DnsError when refused or when the
        zone file cannot be read or saved (the table is then as it was; errno
        after the raw call says why).
        """
        result = self.raw.dns_zone_add(_encode(name, "name"), _encode(address, "address"),
                                       _encode(internal, "internal"))
        self._check("dns_zone_add", result,
                    f"{name!r} -> {address!r} refused (bad name or address, a CNAME name, "
                    "a full table, a zone file that cannot be read or saved, or not "
                    "initialised)")

    def zone_remove(self, name: str) -> None:
        """Removes the first record of that name and rewrites the zone file."""
        result = self.raw.dns_zone_remove(_encode(name, "name"))
        self._check("dns_zone_remove", result,
                    f"no record named {name!r}, or the zone file cannot be read or saved")

    def zone_find(self, name: str) -> Optional[Record]:
        """The first record of that name as a dict, or None when it has none.

        A lookup is not a failure: a name with no record gives None, as
        dict.get does (so does a library that is not initialised, which
        holds no record), never DnsError.
        """
        raw = self._raw_text("dns_zone_find", _encode(name, "name"))
        return _decode_json(raw) if raw is not None else None

    # -- options --------------------------------------------------------
    def set_option(self, name: str, value: Optional[str]) -> None:
        """Sets one server option (see dns_set_option); None resets it to its default.

        Options take effect at the next server start: "transfer-allow",
        "notify", "tsig-key", "tsig-key-file" and "ns". Raises DnsError with
        errno EINVAL (unknown name or bad value; nothing changes) or EBUSY
        (the server runs).
        """
        ctypes.set_errno(0)
        result = self.raw.dns_set_option(_encode(name, "name"), _encode(value, "value"))
        if result == -1:
            err = ctypes.get_errno() or None
            # The value is not repeated: it may be a TSIG secret.
            raise DnsError("dns_set_option", f"option {name!r} refused", err)

    # -- records of one name and type, reload ------------------------------
    def zone_set(self, name: str, rtype: str, value: str, internal: Optional[str] = None,
                 ttl: int = 0) -> None:
        """Adds or replaces the one record of that name and type (A, AAAA or CNAME).

        ``ttl`` 0 is the default TTL; ``internal`` is for A records only.
        The zone file is rewritten. Raises DnsError (with ``errno``) when refused.
        """
        result = self.raw.dns_zone_set(_encode(name, "name"), _encode(rtype, "type"),
                                       _encode(value, "value"), _encode(internal, "internal"),
                                       int(ttl))
        self._check_errno("dns_zone_set", result, f"{name!r} {rtype} {value!r} refused")

    def zone_unset(self, name: str, rtype: str) -> None:
        """Removes every record of that name and type and rewrites the zone file."""
        result = self.raw.dns_zone_unset(_encode(name, "name"), _encode(rtype, "type"))
        self._check_errno("dns_zone_unset", result, f"{name!r} {rtype} refused")

    def zone_reload(self) -> None:
        """Reads the zone file again; when it cannot be read the table stays as it was."""
        self._check_errno("dns_zone_reload", self.raw.dns_zone_reload(),
                          "the zone file could not be read (or not initialised)")

    # -- client ---------------------------------------------------------
    def resolve(self, name: str, server: Optional[str] = "127.0.0.1",
                port: Optional[int] = None) -> Record:
        """Sends one A query to a DNS server over UDP and waits up to 3 seconds.

        Returns {"status": ..., "answers": [...]}. Blocks the calling thread.
        Without a port it asks the port of the server this binding started
        (``server_start``/``serving``), else DEFAULT_PORT as they do; give
        port=53 for an ordinary DNS server.
        """
        if port is None:
            with _state_lock:
                port = _serving_port.get(self._key, DEFAULT_PORT)
        return self._text("dns_resolve", f"no usable reply for {name!r} from {server}:{port}",
                          _encode(name, "name"), _encode(server, "server"), int(port))
