// Switching a device connection from its plain stream to TLS with the pairing record.
#pragma once

#include "mobrix/async.h"

namespace mobrix {

class Mobrix;
struct PairingFile;

// Runs the TLS client handshake over the connection's current stream, with a configuration
// built from `pairing` (see mobrix/sni.h) and the server name "Device"; from then on the
// connection's send_plist and read_plist go through TLS. Nothing the peer sent after the last
// plain frame is lost: the plain stream never reads ahead of a frame.
//
// `legacy` (the phone's iOS major version is below 5) only adds a warning: such phones speak
// SSL older than TLS 1.2, which this client refuses, so their handshake fails.
//
// Fails with the errors of create_client_config (the connection keeps its plain stream),
// NoEstablishedConnection when the connection has no stream, or Socket when the handshake
// fails; the connection is then left without a stream (its TCP connection closed).
// `pairing` must stay alive until the returned task completes.
Task<void> start_session(Mobrix& connection, const PairingFile& pairing, bool legacy);

// Ensures OpenSSL is initialised for TLS; safe to call from many threads at once.
void install_crypto_provider();

}  // namespace mobrix
