#include "tiles/ctr_cipher.h"

#include <openssl/evp.h>

#include <memory>

#include "platform/process.h"
#include "tiles/aes_ctr_vaes.h"

namespace orlenta::tiles {

base::Result<CtrCipher> CtrCipher::New(std::string_view key) {
  const char* name = nullptr;
  switch (key.size()) {
    case 16: name = "AES-128-CTR"; break;
    case 24: name = "AES-192-CTR"; break;
    case 32: name = "AES-256-CTR"; break;
    default:
      return base::WrapError(
          base::Error(fmt::format("crypto/aes: invalid key size {}", key.size())), "AES 密钥无效");
  }
  std::shared_ptr<EVP_CIPHER> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr), &EVP_CIPHER_free);
  if (!cipher) {
    return base::WrapError(base::Error(fmt::format("{} is not available", name)), "AES 密钥无效");
  }
  return CtrCipher(std::string(key), std::move(cipher));
}

CtrCipher::CtrCipher(std::string key, std::shared_ptr<EVP_CIPHER> cipher)
    : key_(std::move(key)), cipher_(std::move(cipher)) {
  if (key_.size() == 32 && VaesUsable()) {
    vaes_keys_ = std::make_shared<const Aes256RoundKeys>(
        ExpandAes256Key(reinterpret_cast<const std::uint8_t*>(key_.data())));
  }
}

namespace {

// One cipher context per thread, kept with the key it was set up for: a tile
// then costs only a counter reset, not a new context and key schedule.
struct ThreadContext {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> Ctx{nullptr,
                                                                      &EVP_CIPHER_CTX_free};
  std::string Key;
  const EVP_CIPHER* Cipher = nullptr;
};

// The thread's context, made on its first tile and freed when the thread
// ends. A pointer, not an object, in the thread_local: the destructors of
// thread_local objects crash some runtimes (mingw's) in threads that exit.
ThreadContext& threadContext() {
  thread_local ThreadContext* mine = nullptr;
  if (mine == nullptr) {
    mine = new ThreadContext;
    platform::AtThreadExit([](void* context) { delete static_cast<ThreadContext*>(context); },
                           mine);
  }
  return *mine;
}

}  // namespace

void CtrCipher::ForgetThreadContext() {
  ThreadContext& cached = threadContext();
  cached.Ctx.reset();
  cached.Key.clear();
  cached.Cipher = nullptr;
}

namespace {

// The counter block `blocks` blocks after `iv`, one big-endian 128-bit number.
std::array<std::uint8_t, 16> counterAfter(std::array<std::uint8_t, 16> iv, std::uint64_t blocks) {
  unsigned carry = 0;
  for (int i = 15; i >= 0; --i) {
    const unsigned sum = iv[i] + static_cast<unsigned>(blocks & 0xff) + carry;
    iv[i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
    blocks >>= 8;
  }
  return iv;
}

}  // namespace

void CtrCipher::ApplyAt(const std::array<std::uint8_t, 16>& iv_at_start, std::uint64_t offset,
                        std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const {
  if (out.size() != in.size()) std::abort();  // a caller's mistake, never the data's
  if (in.empty()) return;
  const std::array<std::uint8_t, 16> iv =
      offset < 16 ? iv_at_start : counterAfter(iv_at_start, offset / 16);
  if (vaes_keys_) {
    VaesCtrXor(*vaes_keys_, iv, static_cast<unsigned>(offset % 16), in.data(), out.data(),
               in.size());
    return;
  }
  ThreadContext& cached = threadContext();
  if (!cached.Ctx) {
    cached.Ctx.reset(EVP_CIPHER_CTX_new());
    if (!cached.Ctx) std::abort();  // out of memory
  }
  EVP_CIPHER_CTX* ctx = cached.Ctx.get();
  int ok;
  if (cached.Cipher == cipher_.get() && cached.Key == key_) {
    // Same key: restart the keystream at the initial counter block.
    ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data());
  } else {
    ok = EVP_EncryptInit_ex(ctx, cipher_.get(), nullptr,
                            reinterpret_cast<const unsigned char*>(key_.data()), iv.data());
    cached.Key = key_;
    cached.Cipher = cipher_.get();
  }
  if (ok != 1) std::abort();  // CTR set-up cannot fail on valid arguments
  if (const int skip = static_cast<int>(offset % 16); skip != 0) {
    // Into the block: the keystream's first bytes belong to earlier text.
    std::array<std::uint8_t, 16> unused{};
    int unused_len = 0;
    if (EVP_EncryptUpdate(ctx, unused.data(), &unused_len, unused.data(), skip) != 1) std::abort();
  }
  // EVP_EncryptUpdate takes an int length; tiles are far smaller, but stay general.
  std::size_t done = 0;
  while (done < in.size()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(in.size() - done, 1 << 30));
    int out_len = 0;
    if (EVP_EncryptUpdate(ctx, out.data() + done, &out_len, in.data() + done, chunk) != 1) {
      std::abort();
    }
    done += static_cast<std::size_t>(chunk);
  }
}

std::vector<std::uint8_t> encryptCTR(const CtrCipher& block, const std::array<std::uint8_t, 16>& iv,
                                     std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(data.begin(), data.end());
  block.Apply(iv, out);
  return out;
}

std::vector<std::uint8_t> decryptCTR(const CtrCipher& block, const std::array<std::uint8_t, 16>& iv,
                                     std::span<const std::uint8_t> data) {
  return encryptCTR(block, iv, data);
}

}  // namespace orlenta::tiles
