// server_options.h - the front end's zone-transfer settings: --transfer-allow,
// --notify, --notify-source, --tsig-key-file, --ns, --state-dir,
// --serial-scheme, the --soa-* fields, --log-level, --update-allow, the
// response rate limit's --rate-limit, --rate-limit-slip and
// --rate-limit-loopback, --identity and --nsid (or DNS_TRANSFER_ALLOW,
// DNS_NOTIFY, DNS_NOTIFY_SOURCE, DNS_TSIG_KEY_FILE, DNS_NS, DNS_STATE_DIR,
// DNS_SERIAL_SCHEME, DNS_SOA_*, DNS_LOG_LEVEL, DNS_UPDATE_ALLOW,
// DNS_RATE_LIMIT*, DNS_IDENTITY and DNS_NSID), and who may recurse,
// --recursion-allow (DNS_RECURSION_ALLOW), each handed to the library as one
// dns_set_option. The
// state directory defaults to the service manager's $STATE_DIRECTORY, the
// log level to info.
#pragma once

#include "options.h"

#include <string>

namespace qvd {

// Each setting from its option, else its environment variable (an empty
// variable counts as unset), checked and set; the TSIG key file, when
// neither names it, is $CREDENTIALS_DIRECTORY/tsig.key where systemd's
// LoadCredential=tsig.key:PATH put it. false with a one-line reason
// in *error for a refused value, naming where it came from and never
// repeating a secret. *warning gets one line when the key file may be read
// by other users ("" otherwise).
bool apply_server_options(const options &opts, std::string *error, std::string *warning);

}  // namespace qvd
