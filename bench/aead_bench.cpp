// Seal and open of one chunk frame's plaintext (type byte, index, 256 KiB of data) with each
// AEAD, beside OpenSSL's ChaCha20-Poly1305 with a 12-byte nonce and no subkey derivation.
#include "app/services/sodium_aead_cipher.h"
#include "protocol/aead.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using zuvo::AeadCipher;
using Clock = std::chrono::steady_clock;

// 4 + 262'144 = 262'148 bytes, the same size as kChunkPayload in bench_common.h.
constexpr std::size_t kPlain = 262'148;

// Both vectors have 16 bytes beyond the plaintext for the tag that sealing appends. After
// construction sealed still holds random plaintext with zeros behind it; the open benchmarks must
// seal it once before they copy from it.
struct Buffers {
    QByteArray key;
    // The OpenSSL benchmarks use the first 12 of these bytes, the default nonce length of
    // ChaCha20-Poly1305 there.
    unsigned char nonce[24];
    std::vector<unsigned char> sealed; // a valid sealed form, the source of every open
    std::vector<unsigned char> work;

    Buffers() : key(32, Qt::Uninitialized), sealed(kPlain + 16), work(kPlain + 16) {
        RAND_bytes(reinterpret_cast<unsigned char *>(key.data()), 32);
        RAND_bytes(nonce, sizeof nonce);
        RAND_bytes(sealed.data(), int(kPlain));
    }
};

// 0: built-in, 1: libsodium.
std::shared_ptr<AeadCipher> cipherFor(int which) {
    if (which == 1) return std::make_shared<zuvo::SodiumAeadCipher>(zuvo::SodiumLibrary::load());
    return std::make_shared<zuvo::BuiltinAeadCipher>();
}

// Seal repeatedly in place: ciphertext is as good a plaintext as any.
void BM_Seal(benchmark::State &state, int which) {
    auto cipher = cipherFor(which);
    state.SetLabel(cipher->name());
    Buffers b;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        cipher->sealInPlace(b.key, b.nonce, b.work.data(), kPlain);
        // Reported by hand because the benchmarks are registered with UseManualTime, which takes
        // the time of a pass from this call.
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        benchmark::ClobberMemory();
    }
    // Counts plaintext without the 16-byte tag, so that seal and open rates compare directly.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kPlain));
}

// Open needs a fresh sealed copy each time; only the open itself is timed.
void BM_Open(benchmark::State &state, int which) {
    auto cipher = cipherFor(which);
    state.SetLabel(cipher->name());
    Buffers b;
    // Seals the random bytes once, outside the loop. The opens below have to use the same key and
    // nonce, or the tag would not match.
    cipher->sealInPlace(b.key, b.nonce, b.sealed.data(), kPlain);
    for (auto _ : state) {
        std::memcpy(b.work.data(), b.sealed.data(), b.sealed.size());
        const auto t0 = Clock::now();
        cipher->openInPlace(b.key, b.nonce, b.work.data(), b.work.size());
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kPlain));
}

// --- OpenSSL's ChaCha20-Poly1305 as it stands: key set once, one context, 12-byte nonce ---

struct Ctx {
    // The context and the fetched algorithm live as long as the benchmark function, so the lookup
    // by name happens once and stays out of the timed loop.
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER *algo = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    ~Ctx() {
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(algo);
    }
};

// Expects a context already set up for encryption with algorithm and key, and n + 16 writable
// bytes in buf. The null cipher and key in the init call keep what the context holds and set just
// the nonce. The tag can be read only after the final step, hence the order of the calls.
void plainSeal(EVP_CIPHER_CTX *ctx, const unsigned char *nonce, unsigned char *buf, std::size_t n) {
    int len = 0;
    if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) != 1 ||
        EVP_EncryptUpdate(ctx, buf, &len, buf, int(n)) != 1 || EVP_EncryptFinal_ex(ctx, buf + n, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf + n) != 1)
        throw std::runtime_error("seal failed");
}

// Needs a context set up for decryption. sealedLen counts the tag and must be at least 16: 262'164
// gives n = 262'148.
void plainOpen(EVP_CIPHER_CTX *ctx, const unsigned char *nonce, unsigned char *buf, std::size_t sealedLen) {
    const std::size_t n = sealedLen - 16;
    int len = 0;
    // The tag has to be in place before the final step, which checks it; a mismatch makes that
    // step fail and the function throw. By then the decrypted bytes are already in buf.
    if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, buf + n) != 1 ||
        EVP_DecryptUpdate(ctx, buf, &len, buf, int(n)) != 1 || EVP_DecryptFinal_ex(ctx, buf + n, &len) != 1)
        throw std::runtime_error("open failed");
}

void BM_OpenSslSeal(benchmark::State &state) {
    Ctx c;
    Buffers b;
    const auto *key = reinterpret_cast<const unsigned char *>(b.key.constData());
    EVP_EncryptInit_ex2(c.ctx, c.algo, key, b.nonce, nullptr);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        plainSeal(c.ctx, b.nonce, b.work.data(), kPlain);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kPlain));
}

void BM_OpenSslOpen(benchmark::State &state) {
    Ctx c;
    Buffers b;
    const auto *key = reinterpret_cast<const unsigned char *>(b.key.constData());
    EVP_EncryptInit_ex2(c.ctx, c.algo, key, b.nonce, nullptr);
    plainSeal(c.ctx, b.nonce, b.sealed.data(), kPlain);
    // The context that made the sealed form is now switched to decryption; plainOpen relies on
    // this direction, algorithm and key.
    EVP_DecryptInit_ex2(c.ctx, c.algo, key, b.nonce, nullptr);
    for (auto _ : state) {
        std::memcpy(b.work.data(), b.sealed.data(), b.sealed.size());
        const auto t0 = Clock::now();
        plainOpen(c.ctx, b.nonce, b.work.data(), b.work.size());
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kPlain));
}

// The last captured number goes to cipherFor. With manual time the copy made before an open stays
// out of the reported result.
BENCHMARK_CAPTURE(BM_Seal, builtin, 0)->Name("seal/builtin")->UseManualTime();
BENCHMARK_CAPTURE(BM_Open, builtin, 0)->Name("open/builtin")->UseManualTime();
BENCHMARK_CAPTURE(BM_Seal, sodium, 1)->Name("seal/sodium")->UseManualTime();
BENCHMARK_CAPTURE(BM_Open, sodium, 1)->Name("open/sodium")->UseManualTime();
BENCHMARK(BM_OpenSslSeal)->Name("seal/openssl")->UseManualTime();
BENCHMARK(BM_OpenSslOpen)->Name("open/openssl")->UseManualTime();

} // namespace

BENCHMARK_MAIN();
