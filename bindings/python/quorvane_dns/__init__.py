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

Every method raises :class:`DnsError` (naming the C call, with the errno
the call set) when the call returns -1 or a null text, with one exception:
:meth:`Library.zone_find` returns None for a name that has no record (it
never raises LookupError). JSON texts come back as Python objects, copied out
of the library's buffers at once, so they stay valid.

Text arguments (names, addresses, values) are ``str`` (sent as UTF-8) or
``bytes`` (sent as they are, e.g. a name that is not UTF-8); a NUL byte in
one is refused with ValueError, as the C call would see the text cut there.

Threads: every method may be called from any thread, and calls of several
threads run at once (a resolve waiting for a reply holds no other thread
back): the library keeps each thread's texts apart. The package is typed
(``py.typed``).

The library is found, in this order, at: the ``path`` given to ``Library``;
the file named by the environment variable ``QUORVANE_DNS_LIBRARY``; the
installed ``libquorvane_dns.so.1`` (through the dynamic loader's search path,
then ``ctypes.util.find_library``).
"""
from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import errno
import json
import os
import threading
from typing import Any, Dict, Iterator, List, Optional, Tuple, Union

from . import _version

#: A path argument: text, bytes or an os.PathLike.
PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
#: A text argument: str (sent as UTF-8) or bytes (sent as they are).
TextArg = Union[str, bytes]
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
    "dns_server_notify": ([], _c_int),
    "dns_server_stats": ([], _c_str),
    "dns_server_metrics": ([], _c_str),
    "dns_server_query_log": ([_c_int], _c_str),
    "dns_zone_count": ([], _c_int),
    "dns_zone_list": ([], _c_str),
    "dns_zone_add": ([_c_str, _c_str, _c_str], _c_int),
    "dns_zone_remove": ([_c_str], _c_int),
    "dns_zone_find": ([_c_str], _c_str),
    "dns_resolve": ([_c_str, _c_str, _c_int], _c_str),
    "dns_set_option": ([_c_str, _c_str], _c_int),
    "dns_zone_set": ([_c_str, _c_str, _c_str, _c_str, _c_int], _c_int),
    "dns_zone_append": ([_c_str, _c_str, _c_str, _c_str, _c_int], _c_int),
    "dns_zone_unset": ([_c_str, _c_str], _c_int),
    "dns_zone_reload": ([], _c_int),
}

# The C texts live in buffers of the calling thread, which only that
# thread's next call of the same function overwrites. ctypes copies a
# c_char_p result into bytes as the call returns, before this thread can make
# any other call, so text calls need no lock of their own. One exception:
# dns_shutdown gives back the dns_zone_list, dns_zone_find and dns_resolve
# buffers of every thread, and a call on another thread may have returned its
# pointer and not yet copied it. Those three calls therefore run under the
# shared side of a gate whose exclusive side shutdown takes; they never wait
# for one another.
_SHUTDOWN_FREES = frozenset({"dns_zone_list", "dns_zone_find", "dns_resolve"})

# What a failure without errno means, for the calls that set errno otherwise.
_NOT_INITIALISED = ": the library is not initialised"
_NO_ERRNO = {
    **{call: _NOT_INITIALISED for call in (
        "dns_zone_add", "dns_zone_remove", "dns_zone_set", "dns_zone_append", "dns_zone_unset",
        "dns_zone_reload", "dns_resolve")},
    "dns_server_start": ": not initialised, or already running",
}

# What this binding did to each loaded library (keyed by its dlopen handle, so
# every Library object of one library file shares it): whether init succeeded
# since the last shutdown through it (initialised_here), and the port of the
# server it started (resolve's default). Whether the library is initialised
# at all is asked of the library itself (is_initialised), since other code of
# the process may call dns_init. Lock order: _state_lock, then the gate.
_state_lock = threading.RLock()
_initialised: Dict[int, bool] = {}
_serving_port: Dict[int, int] = {}


class _SharedGate:
    """Many holders of the shared side at once, or one of the exclusive side.

    A waiting exclusive holder keeps newcomers to the shared side out, so a
    steady stream of resolves cannot starve a shutdown.
    """

    def __init__(self) -> None:
        self._cond = threading.Condition()
        self._shared = 0
        self._exclusive = False

    @contextlib.contextmanager
    def shared(self) -> Iterator[None]:
        with self._cond:
            while self._exclusive:
                self._cond.wait()
            self._shared += 1
        try:
            yield
        finally:
            with self._cond:
                self._shared -= 1
                if self._shared == 0:
                    self._cond.notify_all()

    @contextlib.contextmanager
    def exclusive(self) -> Iterator[None]:
        with self._cond:
            while self._exclusive:
                self._cond.wait()
            self._exclusive = True
            while self._shared:
                self._cond.wait()
        try:
            yield
        finally:
            with self._cond:
                self._exclusive = False
                self._cond.notify_all()


_shutdown_gate = _SharedGate()


class DnsError(OSError):
    """A library call failed: it returned -1 or a null text.

    ``call`` names the C function; ``errno`` is the errno that call set
    (EINVAL, ENOENT, ECONNREFUSED, ...), or None where it set none (most
    calls set none when the library is not initialised).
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


def _encode(text: Optional[TextArg], what: str) -> Optional[bytes]:
    if text is None:
        return None
    if isinstance(text, bytes):
        data = text
    elif isinstance(text, str):
        data = text.encode("utf-8")
    else:
        raise TypeError(f"{what} must be str, bytes or None, not {type(text).__name__}")
    if b"\0" in data:
        # The C call would read the text only up to it: refuse rather than cut.
        raise ValueError(f"{what} holds a NUL byte")
    return data


def _fspath_bytes(path: Optional[PathArg], what: str) -> Optional[bytes]:
    return None if path is None else _encode(os.fsencode(path), what)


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
    def _call(self, call: str, *args: Any) -> Tuple[Any, Optional[int]]:
        """One C call and the errno it set (None when it set none).

        errno is cleared first, because the library leaves it as it was
        where it has no reason to give (not initialised). ctypes keeps a
        copy of errno per thread, taken as the call returns.
        """
        fn = getattr(self.raw, call)
        gate = _shutdown_gate.shared() if call in _SHUTDOWN_FREES else contextlib.nullcontext()
        with gate:
            ctypes.set_errno(0)
            result = fn(*args)
            err = ctypes.get_errno() or None
        return result, err

    def _checked(self, call: str, detail: str, *args: Any) -> int:
        result, err = self._call(call, *args)
        if result == -1:
            raise DnsError(call, detail if err else detail + _NO_ERRNO.get(call, ""), err)
        return result

    def _text(self, call: str, detail: str, *args: Any) -> Any:
        raw, err = self._call(call, *args)
        if raw is None:
            raise DnsError(call, detail if err else detail + _NO_ERRNO.get(call, ""), err)
        return _decode_json(raw)

    @property
    def _key(self) -> int:
        return self.raw._handle

    # -- library lifecycle ----------------------------------------------
    def init(self, zone_file: Optional[PathArg] = None, domain: Optional[TextArg] = None,
             default_ttl: int = 0) -> None:
        """Sets the zone file, the zone domain and the default TTL and reads the file.

        None (or "") and a TTL of 0 keep the current setting. A call while
        already initialised changes nothing. Raises DnsError (errno EINVAL)
        when the arguments are refused.
        """
        with _state_lock:
            self._checked("dns_init", "refused (bad domain or zone path)",
                          _fspath_bytes(zone_file, "zone_file"), _encode(domain, "domain"),
                          int(default_ttl))
            _initialised[self._key] = True

    def shutdown(self) -> None:
        """Stops the server and empties the in-memory zone (the file is not written)."""
        with _state_lock, _shutdown_gate.exclusive():
            self.raw.dns_shutdown()
            _initialised.pop(self._key, None)
            _serving_port.pop(self._key, None)

    def is_initialised(self) -> bool:
        """True while the library is initialised, by this binding or by any
        other code of the process (the host's own C code, another binding).

        It only reads: dns_zone_find of the apex, which an initialised library
        answers with the record or ENOENT, and one that is not leaves errno
        as it was.
        """
        found, err = self._call("dns_zone_find", b"@")
        if found is not None or err == errno.ENOENT:
            return True
        if err is None:
            return False
        raise DnsError("dns_zone_find", "cannot tell whether the library is initialised", err)

    def initialised_here(self) -> bool:
        """True after an init through this binding (any Library object of the
        same library file) and before the next shutdown through it."""
        with _state_lock:
            return _initialised.get(self._key, False)

    def version(self) -> str:
        """The library's version text, "MAJOR.MINOR.PATCH"."""
        return self.raw.dns_version().decode("ascii")

    @contextlib.contextmanager
    def initialised(self, zone_file: Optional[PathArg] = None, domain: Optional[TextArg] = None,
                    default_ttl: int = 0) -> Iterator["Library"]:
        """``with lib.initialised(...):`` init on entry, shutdown on exit.

        Shuts down only what it initialised: when the library is already
        initialised (an outer ``initialised``, an ``init``, or the host's own
        C code calling dns_init), the settings given here are ignored as
        dns_init ignores them, and the exit leaves that zone and server as
        they are.
        """
        with _state_lock:
            # Under the lock, so two threads entering at once agree on the owner.
            owner = not self.is_initialised()
            self.init(zone_file, domain, default_ttl)
        try:
            yield self
        finally:
            if owner:
                self.shutdown()

    # -- server control -------------------------------------------------
    def server_start(self, address: Optional[TextArg] = "127.0.0.1",
                     port: int = DEFAULT_PORT) -> None:
        """Starts the UDP (and TCP) server; returns once the sockets are bound.

        Raises DnsError with ``errno`` (e.g. EADDRINUSE, EINVAL) when it cannot
        start; errno is None when not initialised or already running.
        """
        shown = address.decode("utf-8", "replace") if isinstance(address, bytes) else address
        self._checked("dns_server_start", f"cannot serve on {shown or '0.0.0.0'}:{port}",
                      _encode(address, "address"), int(port))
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
    def serving(self, address: Optional[TextArg] = "127.0.0.1",
                port: int = DEFAULT_PORT) -> Iterator["Library"]:
        """``with lib.serving(address, port):`` start on entry, stop on exit."""
        self.server_start(address, port)
        try:
            yield self
        finally:
            self.server_stop()

    def server_notify(self) -> int:
        """Sends the current serial's NOTIFY to every notify target again; returns how many."""
        return self._checked("dns_server_notify", "no NOTIFY sent")

    def server_stats(self) -> Record:
        """The counters as a dict ({} before the first start)."""
        return self._text("dns_server_stats", "no statistics text")

    def server_metrics(self) -> str:
        """The counters in the Prometheus text exposition format."""
        raw, err = self._call("dns_server_metrics")
        if not raw:
            raise DnsError("dns_server_metrics", "no metrics text", err)
        return raw.decode("utf-8")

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

    def zone_add(self, name: TextArg, address: TextArg,
                 internal: Optional[TextArg] = None) -> None:
        """Adds an A record or updates the address of the first record of that name.

        Names are relative to the zone domain ("www", "@" for the domain).
        The zone file is rewritten. Raises DnsError when refused or when the
        zone file cannot be read or saved (the table is then as it was);
        ``errno`` says why (EINVAL, EEXIST, ENOSPC, or the read's or save's).
        """
        self._checked("dns_zone_add", f"{name!r} -> {address!r} refused",
                      _encode(name, "name"), _encode(address, "address"),
                      _encode(internal, "internal"))

    def zone_remove(self, name: TextArg) -> None:
        """Removes the first record of that name and rewrites the zone file.

        Raises DnsError with errno ENOENT for a name without a record, EINVAL
        for a bad name, or the read's or save's errno.
        """
        self._checked("dns_zone_remove", f"{name!r} not removed", _encode(name, "name"))

    def zone_find(self, name: TextArg) -> Optional[Record]:
        """The first record of that name as a dict, or None when it has none.

        A lookup is not a failure: a name with no record gives None, as
        dict.get does (so does a library that is not initialised, which
        holds no record). A name that is no valid name raises DnsError
        (errno EINVAL), as every other zone call does.
        """
        raw, err = self._call("dns_zone_find", _encode(name, "name"))
        if raw is not None:
            return _decode_json(raw)
        if err is None or err == errno.ENOENT:
            return None
        raise DnsError("dns_zone_find", f"{name!r} refused", err)

    # -- options --------------------------------------------------------
    def set_option(self, name: TextArg, value: Optional[TextArg]) -> None:
        """Sets one server option (see dns_set_option); None resets it to its default.

        Options take effect at the next server start: "transfer-allow",
        "notify", "tsig-key", "tsig-key-file", "ns" and "tcp-threads". Raises
        DnsError with errno EINVAL (unknown name or bad value; nothing
        changes) or EBUSY (the server runs).
        """
        # The value is not repeated in the message: it may be a TSIG secret.
        self._checked("dns_set_option", f"option {name!r} refused",
                      _encode(name, "name"), _encode(value, "value"))

    # -- records of one name and type, reload ------------------------------
    def zone_set(self, name: TextArg, rtype: TextArg, value: TextArg,
                 internal: Optional[TextArg] = None, ttl: int = 0) -> None:
        """Adds or replaces the one record of that name and type (A, AAAA, CNAME,
        TXT, MX, SRV, PTR or CAA).

        ``value`` is in the zone file's form: ``"10 mail"`` for MX,
        ``"10 60 5060 sip"`` for SRV, one or more quoted strings for TXT
        (``'"v=spf1 -all"'``), ``'0 issue "ca.example"'`` for CAA; at most 700
        characters (EINVAL beyond). ``ttl`` 0 is the default TTL; ``internal``
        is for A records only.
        The zone file is rewritten. Raises DnsError (with ``errno``) when refused.
        """
        self._checked("dns_zone_set", f"{name!r} {rtype!r} {value!r} refused",
                      _encode(name, "name"), _encode(rtype, "type"), _encode(value, "value"),
                      _encode(internal, "internal"), int(ttl))

    def zone_append(self, name: TextArg, rtype: TextArg, value: TextArg,
                    internal: Optional[TextArg] = None, ttl: int = 0) -> None:
        """Adds one more record of that name and type (an RRset, answered
        whole), after the ones it has.

        The arguments are those of zone_set. The zone file is rewritten.
        Raises DnsError (with ``errno``) when refused: EEXIST for a record
        the name already has, a second CNAME, or a CNAME beside other records.
        """
        self._checked("dns_zone_append", f"{name!r} {rtype!r} {value!r} refused",
                      _encode(name, "name"), _encode(rtype, "type"), _encode(value, "value"),
                      _encode(internal, "internal"), int(ttl))

    def zone_unset(self, name: TextArg, rtype: TextArg) -> None:
        """Removes every record of that name and type and rewrites the zone file."""
        self._checked("dns_zone_unset", f"{name!r} {rtype!r} not removed",
                      _encode(name, "name"), _encode(rtype, "type"))

    def zone_reload(self) -> None:
        """Reads the zone file again; when it cannot be read, or a line cannot be
        loaded, the table stays as it was."""
        self._checked("dns_zone_reload", "the zone file was not read")

    # -- client ---------------------------------------------------------
    def resolve(self, name: TextArg, server: Optional[TextArg] = "127.0.0.1",
                port: Optional[int] = None) -> Record:
        """Sends one A query to a DNS server over UDP and waits up to 3 seconds.

        Returns {"status": ..., "answers": [...]}. Blocks the calling thread
        only: resolves on other threads run at the same time. Raises
        DnsError with errno ETIMEDOUT (no reply), ECONNREFUSED (the port is
        closed), EPROTO (a reply that does not belong) or EINVAL (a bad name,
        server or port). Without a port it asks the port of the server this
        binding started (``server_start``/``serving``), else DEFAULT_PORT as
        they do; give port=53 for an ordinary DNS server.
        """
        if port is None:
            with _state_lock:
                port = _serving_port.get(self._key, DEFAULT_PORT)
        return self._text("dns_resolve", f"no usable reply for {name!r} from {server!r}:{port}",
                          _encode(name, "name"), _encode(server, "server"), int(port))
