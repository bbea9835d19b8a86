/*
 * Turns a scale into a fixed list of file sizes and writes one file of pseudo-random bytes for
 * each, feeding the same bytes to MD5 on their way to disk. makeDataSet takes the sizes from
 * dataSetSizes and gives each file a seed made from its index, so a given scale yields the same
 * contents on every run. It stops at the first file that fails.
 */
#include "benchmarks/upload/DataSet.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "base/Hex.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

namespace upload_bench {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// xoshiro256** (Blackman and Vigna): several GB/s on one core, and its output
// does not compress.
class Generator {
public:
    // Each splitmix call advances the local seed, so the four state words differ even for seed 0.
    // An all-zero state would produce zeros for ever.
    explicit Generator(std::uint64_t seed) {
        for (auto& word : s_) word = splitmix(seed);
    }

    void fill(std::uint64_t* words, size_t count) {
        for (size_t i = 0; i < count; ++i) words[i] = next();
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    static std::uint64_t splitmix(std::uint64_t& x) {
        std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // The result and t both come from the old s_[1], so they are taken before the XOR steps change
    // it.
    std::uint64_t next() {
        const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }

    std::uint64_t s_[4];
};

bool writeFile(const std::string& path, std::uint64_t size, std::uint64_t seed, std::string* md5Hex,
               std::string* error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr);

    Generator generator(seed);
    // 4 MiB of 8-byte words, which is 524288 words.
    constexpr size_t kChunkWords = 4 * kMiB / 8;
    std::vector<std::uint64_t> chunk(kChunkWords);
    std::uint64_t left = size;
    bool ok = true;
    while (ok && left > 0) {
        generator.fill(chunk.data(), chunk.size());
        // The last chunk is generated whole but used in part: a 10 MiB file is written as 4, 4 and
        // 2 MiB.
        const size_t n = static_cast<size_t>(std::min<std::uint64_t>(left, chunk.size() * 8));
        const char* p = reinterpret_cast<const char*>(chunk.data());
        // Hashed once per chunk, outside the write loop, so that a short write does not hash the
        // same bytes twice.
        EVP_DigestUpdate(md5.get(), p, n);
        for (size_t done = 0; done < n;) {
            const ssize_t w = ::write(fd, p + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                *error = "cannot write " + path + ": " + std::strerror(errno);
                ok = false;
                break;
            }
            done += static_cast<size_t>(w);
        }
        left -= n;
    }
    // close can report a write error that was held back until now. An earlier error keeps its own
    // message.
    if (::close(fd) != 0 && ok) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        ok = false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(md5.get(), digest, &length);
    *md5Hex = brv::hexLower(digest, length);
    return ok;
}

}  // namespace

std::vector<std::uint64_t> dataSetSizes(double scale) {
    // In KiB: 2 x 600 MiB, then 300 + 250 + 150 + 100 + 44.5 + 3.5 = 848 MiB.
    static const std::uint64_t kKiB[] = {600 * 1024, 600 * 1024, 300 * 1024, 250 * 1024,
                                         150 * 1024, 100 * 1024, 45568,      3584};
    std::vector<std::uint64_t> sizes;
    for (std::uint64_t kib : kKiB) {
        // Rounded to the nearest byte and never below 1: at scale 0.001 the 3584 KiB file becomes
        // 3670 bytes, and at scale 0 each file has one byte.
        sizes.push_back(std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(kib * 1024.0 * scale))));
    }
    return sizes;
}

bool makeDataSet(const std::string& folder, double scale, std::vector<DataFile>* files, std::string* error) {
    const auto sizes = dataSetSizes(scale);
    files->clear();
    for (size_t i = 0; i < sizes.size(); ++i) {
        DataFile file;
        file.name = "stream" + std::to_string(i + 1) + ".mp4";
        file.path = folder + "/" + file.name;
        file.size = sizes[i];
        // On failure *files keeps the files finished so far, without the one that failed, and
        // nothing is removed from the folder.
        if (!writeFile(file.path, file.size, 0x5eed0000 + i, &file.md5Hex, error)) return false;
        files->push_back(file);
    }
    return true;
}

std::uint64_t totalBytes(const std::vector<DataFile>& files) {
    std::uint64_t total = 0;
    for (const auto& f : files) total += f.size;
    return total;
}

}  // namespace upload_bench
