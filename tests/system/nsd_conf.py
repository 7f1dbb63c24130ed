"""The configuration of an NSD the tests run as a process of their own: on one loopback port,
every file in its work directory, no chroot, no database, no control socket, no IPv6."""
from qvhost import LOOPBACK

# What makes NSD a reference for the answers themselves: no additional records it need not
# give, ANY answered, no version text.
REFERENCE = ("minimal-responses: yes", "refuse-any: no", "hide-version: yes")


def nsd_conf(work, port, zones, server=(), sections=""):
    """The text of nsd.conf. zones: (name, zone file, further lines of that zone...) each;
    server: further lines of the server section; sections: text put before the zones (keys)."""
    lines = ["server:",
             f"  ip-address: {LOOPBACK}@{port}",
             f"  port: {port}",
             "  do-ip6: no",
             '  username: ""',
             '  chroot: ""',
             f'  zonesdir: "{work}"',
             '  database: ""',
             f'  pidfile: "{work}/nsd.pid"',
             f'  xfrdfile: "{work}/xfrd.state"',
             f'  xfrdir: "{work}"',
             f'  zonelistfile: "{work}/zone.list"',
             f'  logfile: "{work}/nsd.log"',
             "  server-count: 1",
             *(f"  {line}" for line in server),
             "remote-control:",
             "  control-enable: no"]
    for name, zone_file, *more in zones:
        sections += f'zone:\n  name: {name}\n  zonefile: "{zone_file}"\n'
        sections += "".join(f"  {line}\n" for line in more)
    return "\n".join(lines) + "\n" + sections
