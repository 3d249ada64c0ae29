// Whole-file SHA-256 speed against OpenSSL's own figure for 16 KiB blocks, measured in the
// same run, plus peak memory. Usage: bench_checksum [size_MiB] [folder]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/storage/checksum.h"

namespace fs = std::filesystem;

// Compares the project's checksum with the openssl command on the same machine. main writes a
// patterned temporary file, hashes it once untimed, then hashes it three more times, each followed
// by an openssl child process whose text output is parsed into a rate. The fastest result of each
// side gives the ratio. Memory comes from the process's high-water mark, which never falls, so the
// baseline has to be read before the timed runs.
static long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// OpenSSL's figure in bytes per second for 16384-byte blocks.
static double openssl_sha256_rate() {
  FILE* p = popen("openssl speed -evp sha256 -bytes 16384 -seconds 2 2>/dev/null", "r");
  if (!p) return 0;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  std::istringstream lines(out);
  std::string line;
  double rate = 0;
  while (std::getline(lines, line)) {
    // rfind with position 0 matches at the start of the line alone, so other output is passed
    // over. The value counts thousands of bytes per second: "2000000.00k" loses its k and becomes
    // 2e9. If no line matches, as when the command is not found, the rate stays 0.
    if (line.rfind("sha256", 0) == 0) {
      std::istringstream fields(line);
      std::string name, value;
      fields >> name >> value;
      if (!value.empty() && value.back() == 'k') value.pop_back();
      rate = std::atof(value.c_str()) * 1000.0;
    }
  }
  return rate;
}

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const fs::path file = dir / "lumvex-bench-checksum.bin";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::uint64_t i = 0; i < mib; ++i) {
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  lumvex::calculate_checksum_blocking(file);  // into the page cache
  const long rss_before = peak_rss_kib();
  // Alternate the two measurements so that both see the same machine; keep the best of each.
  double best = 1e30, reference = 0;
  for (int run = 0; run < 3; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    lumvex::calculate_checksum_blocking(file);
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    reference = std::max(reference, openssl_sha256_rate());
  }
  const double ours = static_cast<double>(mib) * 1048576.0 / best;
  // The digest two lumvex devices use: bound by reading the page cache, not by the hash.
  double best_xxh3 = 1e30;
  for (int run = 0; run < 3; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    lumvex::calculate_checksum_blocking(file, lumvex::DigestKind::xxh3);
    best_xxh3 = std::min(
        best_xxh3, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  fs::remove(file);
  std::printf("file: %llu MiB in page cache\n", static_cast<unsigned long long>(mib));
  std::printf("calculate_checksum: %.1f MB/s (best of 3, %.3f s)\n", ours / 1e6, best);
  std::printf("openssl speed -evp sha256, 16 KiB blocks: %.1f MB/s\n", reference / 1e6);
  std::printf("calculate_checksum, XXH3-128: %.1f MB/s (best of 3, %.3f s)\n",
              static_cast<double>(mib) * 1048576.0 / best_xxh3 / 1e6, best_xxh3);
  std::printf("peak RSS growth during checksums: %ld KiB\n", peak_rss_kib() - rss_before);
  std::printf("ratio (ours / openssl): %.3f\n", reference > 0 ? ours / reference : 0.0);
  return 0;
}
