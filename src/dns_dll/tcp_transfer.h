// tcp_transfer.h - zone transfers on the TCP loop (RFC 5936, RFC 1995),
// through the loop's stream hook.
#pragma once

// Server start: the hook that takes every AXFR and IXFR request on a TCP
// connection. Stop: the hook goes.
void tcp_transfers_attach();
void tcp_transfers_detach();
