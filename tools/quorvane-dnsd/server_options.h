// server_options.h - the front end's zone-transfer settings: --transfer-allow,
// --notify, --tsig-key-file, --ns, --state-dir and --serial-scheme (or
// DNS_TRANSFER_ALLOW, DNS_NOTIFY, DNS_TSIG_KEY_FILE, DNS_NS, DNS_STATE_DIR
// and DNS_SERIAL_SCHEME), the response rate limit's --rate-limit,
// --rate-limit-slip and --rate-limit-loopback (DNS_RATE_LIMIT,
// DNS_RATE_LIMIT_SLIP, DNS_RATE_LIMIT_LOOPBACK), and who may recurse,
// --recursion-allow (DNS_RECURSION_ALLOW), handed to the library with
// dns_set_option. The state directory defaults to the service manager's
// $STATE_DIRECTORY.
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
// by other users, or when recursion-allow is any ("" otherwise).
bool apply_server_options(const options &opts, std::string *error, std::string *warning);

}  // namespace qvd
