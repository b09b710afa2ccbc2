// Feeds arbitrary text to the update feed's reader as the body of a feed, signed with the demo key
// for each input, so that the parser and not the signature is what decides.
//
// The reader either refuses the text with EFeed or returns a feed; the writer, given that feed,
// must write exactly the body it was read from (the reader accepts only the writer's own form),
// and the cheapest path from each version the feed names must end at its newest version. Anything
// else (a crash, a read outside the input, another exception type) is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "KX_Feed.h"
#include "KX_UpgradeSign.h"

namespace {

const qmx::kx_upgrade::TPublicKey& Key() {
  static const qmx::kx_upgrade::TPublicKey key = qmx::PublicKeyOfPrivateKey(QMX_DEMO_PRIVATE_KEY);
  return key;
}

qmx::kx_upgrade::TSignature Sign(const qmx::TSha256Digest& Digest) {
  return qmx::SignDigest(QMX_DEMO_PRIVATE_KEY, Digest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > qmx::kx_feed::MaxFeedLength) return 0;
  const std::string body(reinterpret_cast<const char*>(data), size);
  static const char* hex = "0123456789abcdef";
  const qmx::kx_upgrade::TSignature signature = Sign(qmx::TKX_Sha256::Hash(body.data(), body.size()));
  std::string text = body + "signature ";
  for (uint8_t b : signature) {
    text += hex[b >> 4];
    text += hex[b & 15];
  }
  text += "\n";
  qmx::TFeed feed;
  try {
    feed = qmx::ReadFeed(text, Key());
  } catch (const qmx::EFeed&) {
    return 0;
  }
  const std::string again = qmx::WriteFeed(feed, qmx::kx_upgrade::KeyIdOf(Key()), Sign);
  if (again.compare(0, body.size(), body) != 0 || again.compare(body.size(), 10, "signature ") != 0) __builtin_trap();
  for (const qmx::TFeedPackage& p : feed.Packages) {
    const auto path = qmx::CheapestPath(feed, p.FromVersion);
    if (path.empty()) continue;  // none leads to the newest version, or it is the newest
    if (p.FromVersion == feed.Newest || path.front().FromVersion != p.FromVersion ||
        path.back().ToVersion != feed.Newest)
      __builtin_trap();
    for (size_t i = 1; i < path.size(); ++i)
      if (path[i].FromVersion != path[i - 1].ToVersion) __builtin_trap();
  }
  return 0;
}
