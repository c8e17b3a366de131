#pragma once

#include <optional>
#include <string>

namespace helper {

// The agent key directory: files named after the certname plus ".pem".
inline constexpr char kPrivateKeysDir[] = "/etc/puppetlabs/puppet/ssl/private_keys";

// The node certname, resolved anew on every call: the common name of the certificate named by
// PUPPETCERT when that variable is set (even empty), else the first ".pem" name of the agent key
// directory, else the registry key "certname". Failures are logged and give the empty text; when
// no source yields a name the process ends with status 1.
std::string GetCertname();

// The customer id of the node certname (resolved anew): its second dot-separated part, the empty
// text when it has no dot.
std::string GetCustomerID();

// The subject common name of the certificate in the first PEM block of the file, or the empty
// text after a logged failure.
std::string GetCommonNameFromCertFile(const std::string& certPath);

// The certname taken from the agent key directory, or the empty text after a logged failure.
std::string getCertnameFromPrivateKey();

// The certname as GetCertnameFrom finds it (the empty text after a logged failure of the source
// that applies), or nothing when no source yields a name; ends nothing.
std::optional<std::string> FindCertname(const std::string& privateKeysDir);

// The same lookups with the key directory as a parameter.
std::string getCertnameFromPrivateKeyDir(const std::string& dir);
std::string GetCertnameFrom(const std::string& privateKeysDir);

// The second dot-separated part of `certname`, empty when there is no dot.
std::string CustomerIDOf(const std::string& certname);

}  // namespace helper
