// The panel window's trust rule for a build with compiled-in trust anchors:
// the web engine knows only the system's roots, so a certificate error is
// overridden only for a chain that those anchors vouch for.
#pragma once

#include <string>
#include <vector>

namespace velnor {

// true when the chain (leaf first, each certificate DER-encoded) verifies
// against the PEM bundle's certificates as a TLS server chain and the leaf
// is valid for host (a DNS name, or an IPv4/IPv6 address without brackets).
// Anything malformed, an empty bundle included, is false.
bool chain_trusted_by(const std::vector<std::string>& der_chain, const std::string& ca_pem,
                      const std::string& host);

}  // namespace velnor
