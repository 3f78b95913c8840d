/*
 * Keeps one address as a small JSON object on disk; loading turns every failure it detects into an
 * empty string, while saving hands its error back to the caller.
 */
#include "remote/last_address.h"

#include <boost/json.hpp>

#include "base/files.h"
#include "remote/remote_url.h"

namespace orlenta::tiles {

std::string LoadLastRemoteAddress(const std::filesystem::path& path) {
  auto text = base::ReadFile(path);
  if (!text) return {};
  boost::system::error_code ec;
  const boost::json::value record = boost::json::parse(*text, ec);
  if (ec || !record.is_object()) return {};
  const auto* address = record.as_object().if_contains("baseUrl");
  if (address == nullptr || !address->is_string()) return {};
  return std::string(address->as_string());
}

base::Status SaveLastRemoteAddress(const std::filesystem::path& path, std::string_view address) {
  const boost::json::object record{{"baseUrl", CredentialFreeBase(address)}};
  // The parent folder is created before the file is written into it, and a failure here ends the
  // save with that error.
  if (auto made = base::CreateFolders(path.parent_path()); !made) return made;
  return base::ReplaceFileContents(path, boost::json::serialize(record));
}

}  // namespace orlenta::tiles
