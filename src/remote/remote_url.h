// Addresses of the remote tile server: checking a base address typed by the
// operator and forming the address of one tile beneath it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orlenta::tiles {

// A parsed http or https base address. Path, user name and password are held
// decoded; host (with any port), query and fragment as written.
struct RemoteURL {
  std::string Scheme;  // lower case
  bool HasUser = false;
  std::string User;
  bool HasPassword = false;
  std::string Password;
  std::string Host;  // "name", "name:port", "[v6]:port"
  std::string Path;
  std::string RawQuery;
  std::string Fragment;
};

// The base address after trimming Unicode white space; only http and https with a
// host are accepted. Error texts never repeat the address, so credentials in
// it cannot leak into messages.
base::Result<RemoteURL> validateRemoteURL(std::string_view text);

// The address of `key` beneath `base`: query and fragment dropped, the path
// escaped afresh. Keys that are empty, absolute or hold an empty or dot
// segment are refused.
base::Result<std::string> joinRemoteURL(const RemoteURL& base, std::string_view key);

// The decoded path that joinRemoteURL would request, for messages.
std::string JoinedRemotePath(const RemoteURL& base, std::string_view key);

// `text` with the user information of its authority (and the "@") removed and
// everything else kept byte for byte, blanks included. This is the form in
// which a base address is remembered and reported, so a password typed into
// the address is never written to disk or shown.
std::string CredentialFreeBase(std::string_view text);

}  // namespace orlenta::tiles
