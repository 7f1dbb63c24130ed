"""quorvane-dnsd's zone-transfer settings: --transfer-allow, --notify, --tsig-key-file, --ns,
--state-dir and --serial-scheme and their variables DNS_TRANSFER_ALLOW, DNS_NOTIFY,
DNS_TSIG_KEY_FILE, DNS_NS, DNS_STATE_DIR (or systemd's STATE_DIRECTORY) and DNS_SERIAL_SCHEME;
the rate limit's --rate-limit, --rate-limit-slip and --rate-limit-loopback (and DNS_RATE_LIMIT...).
Checks: a bad value stops the start with exit 2 and one line naming the option or variable
(never the key's secret); a key file other users may read gets one warning line; a good key
file signs the replies to signed queries; an option overrides its variable."""
import base64
import os

import qvhost
from test_frontend import Daemon, daemons, run_dnsd  # noqa: F401 (daemons is a fixture)

SECRET = base64.b64encode(bytes(range(32))).decode()


def key_file(tmp_path, name="good.key", algorithm="hmac-sha256", mode=0o600):
    path = tmp_path / name
    path.write_text(f'key "xfr-key" {{\n\talgorithm {algorithm};\n\tsecret "{SECRET}";\n}};\n')
    os.chmod(path, mode)
    return path


def credentials(tmp_path, name, **key):
    """A directory as systemd's LoadCredential=tsig.key:PATH makes it, for $CREDENTIALS_DIRECTORY."""
    directory = tmp_path / name
    directory.mkdir()
    key_file(directory, "tsig.key", mode=0o400, **key)
    return directory


def test_bad_values_exit_2_with_one_line(tmp_path):
    md5 = key_file(tmp_path, "md5.key", algorithm="hmac-md5")
    md5_credential = credentials(tmp_path, "md5-credentials", algorithm="hmac-md5")
    cases = [
        (["--transfer-allow", "10.0.0.0/33"], {}, "--transfer-allow: '10.0.0.0/33'"),
        ([], {"DNS_TRANSFER_ALLOW": "everyone"}, "DNS_TRANSFER_ALLOW: 'everyone'"),
        (["--notify", "127.0.0.1:0"], {}, "--notify: '127.0.0.1:0'"),
        ([], {"DNS_NOTIFY": "secondary.example"}, "DNS_NOTIFY: 'secondary.example'"),
        (["--ns", "ns1"], {}, "--ns: 'ns1'"),
        ([], {"DNS_NS": "bad name.example"}, "DNS_NS: 'bad name.example'"),
        (["--tsig-key-file", str(tmp_path / "missing.key")], {}, "cannot read key file"),
        ([], {"DNS_TSIG_KEY_FILE": str(md5)}, "DNS_TSIG_KEY_FILE: '" + str(md5) + "'"),
        (["--state-dir", str(tmp_path / "missing")], {}, f"--state-dir: '{tmp_path}/missing'"),
        ([], {"STATE_DIRECTORY": str(md5)}, f"STATE_DIRECTORY: '{md5}' is not an existing directory"),
        (["--serial-scheme", "weekly"], {}, "--serial-scheme: 'weekly' is not counter or date"),
        ([], {"DNS_SERIAL_SCHEME": "yearly"}, "DNS_SERIAL_SCHEME: 'yearly'"),
        (["--rate-limit", "-5"], {}, "--rate-limit: '-5' is not a number of replies per second"),
        ([], {"DNS_RATE_LIMIT_SLIP": "11"}, "DNS_RATE_LIMIT_SLIP: '11'"),
        (["--rate-limit-loopback", "yes"], {}, "--rate-limit-loopback: 'yes' is not on or off"),
        # The option goes before the variable, so a good variable cannot hide it.
        (["--transfer-allow", "x"], {"DNS_TRANSFER_ALLOW": "127.0.0.1"}, "--transfer-allow: 'x'"),
        # The key systemd passes as a credential, after the option and the variable.
        ([], {"CREDENTIALS_DIRECTORY": str(md5_credential)},
         f"credential tsig.key: '{md5_credential}/tsig.key'"),
        ([], {"CREDENTIALS_DIRECTORY": str(credentials(tmp_path, "good-credentials")),
              "DNS_TSIG_KEY_FILE": str(tmp_path / "missing.key")},
         "DNS_TSIG_KEY_FILE: cannot read key file"),
    ]
    for args, env, words in cases:
        done = run_dnsd(tmp_path, "--listen", "127.0.0.1:1", *args, DNS_UPSTREAM="none", **env)
        where = f"{args} {env}: {done.stderr}"
        assert done.returncode == 2, where
        assert done.stderr.count("\n") == 1 and done.stderr.startswith("quorvane-dnsd: "), where
        assert words in done.stderr, where
        assert SECRET not in done.stderr + done.stdout, where


def test_readable_key_file_warns_once_and_signs_replies(tmp_path, daemons):
    path = key_file(tmp_path, mode=0o644)
    d = Daemon(tmp_path, ["--tsig-key-file", str(path), "--transfer-allow", "127.0.0.1",
                          "--ns", "ns1.example.net"])
    daemons.append(d)
    warnings = [line for line in d.banner if "readable by other users" in line]
    assert len(warnings) == 1 and str(path) in warnings[0]
    assert all(SECRET not in line for line in d.banner)
    out = qvhost.dig(d.port, "-y", f"hmac-sha256:xfr-key:{SECRET}", "www.home.arpa", "A")
    assert "status: NOERROR" in out and "TSIG PSEUDOSECTION" in out
    assert "ouldn't verify" not in out
    d.stop()


def test_private_key_file_from_the_variable_gives_no_warning(tmp_path, daemons):
    path = key_file(tmp_path)
    d = Daemon(tmp_path, env={"DNS_TSIG_KEY_FILE": str(path), "DNS_NOTIFY": "127.0.0.1:9"})
    daemons.append(d)
    assert not [line for line in d.banner if "warning" in line]
    d.stop()


def test_key_passed_by_systemd_as_a_credential_signs_replies(tmp_path, daemons):
    """The packaged unit's recipe: LoadCredential=tsig.key:PATH, which the dynamic user can
    read where it cannot read the root-owned key itself. A credential directory without the
    key (other credentials passed) sets none."""
    signed = ["-y", f"hmac-sha256:xfr-key:{SECRET}", "www.home.arpa", "A"]
    d = Daemon(tmp_path, env={"CREDENTIALS_DIRECTORY": str(credentials(tmp_path, "creds"))})
    daemons.append(d)
    assert not [line for line in d.banner if "warning" in line]
    out = qvhost.dig(d.port, *signed)
    assert "status: NOERROR" in out and "TSIG PSEUDOSECTION" in out and "ouldn't verify" not in out
    d.stop()

    other = tmp_path / "other-creds"
    other.mkdir()
    (other / "unrelated").write_text("x")
    d = Daemon(tmp_path, env={"CREDENTIALS_DIRECTORY": str(other)})
    daemons.append(d)
    out = qvhost.dig(d.port, *signed)
    assert "BADKEY" in out  # no key set: the signed query is refused as of an unknown key
    d.stop()
