// The panel window's trust rule for a build with compiled-in trust anchors:
// the web engine knows only the system's roots, so a certificate error is
// overridden only for a chain that those anchors vouch for.
#pragma once

#include <QUrl>
#include <string>
#include <vector>

namespace velnor {

// true when the chain (leaf first, each certificate DER-encoded) verifies
// against the PEM bundle's certificates as a TLS server chain and the leaf
// is valid for host (a DNS name, or an IPv4/IPv6 address without brackets).
// Anything malformed, an empty bundle included, is false.
bool chain_trusted_by(const std::vector<std::string>& der_chain, const std::string& ca_pem,
                      const std::string& host);

// The panel window's answer to a certificate error at url: overridden only
// for the service's own origin (scheme, host and port of server) and only
// for a chain that the bundle vouches for as above. Every other origin keeps
// the engine's own verdict.
bool may_override_certificate_error(const QUrl& url, const QUrl& server,
                                    const std::vector<std::string>& der_chain,
                                    const std::string& ca_pem);

}  // namespace velnor
