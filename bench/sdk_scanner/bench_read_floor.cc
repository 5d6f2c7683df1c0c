// `bench_read_floor -c N ROOT`: the parallel read floor the scan is measured
// against. One thread lists the regular files beneath ROOT; then N threads
// take files from that shared list, each opening one, reading it to the end
// and closing it. Prints the files, bytes, the listing's and the reading's
// seconds and their sum (the figure the scan is compared with).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Regular files beneath `folder` (links are not followed), depth first.
void List(const std::string& folder, std::vector<std::string>* out) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    std::string path = folder + "/" + e->d_name;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      List(path, out);
    } else if (type == DT_REG) {
      out->push_back(std::move(path));
    }
  }
  closedir(dir);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 1;
  int opt;
  while ((opt = getopt(argc, argv, "c:")) != -1) {
    if (opt != 'c') return 2;
    threads = static_cast<unsigned>(strtoul(optarg, nullptr, 10));
  }
  if (optind + 1 != argc || threads == 0) {
    fprintf(stderr, "usage: bench_read_floor -c THREADS ROOT\n");
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::vector<std::string> files;
  List(argv[optind], &files);
  const auto listed = Clock::now();

  std::atomic<size_t> next{0};
  std::atomic<unsigned long long> bytes{0}, failed{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::vector<char> buffer(1 << 16);
      unsigned long long mine = 0;
      for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < files.size();) {
        const int fd = open(files[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
          failed.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        ssize_t n;
        while ((n = read(fd, buffer.data(), buffer.size())) > 0) mine += static_cast<size_t>(n);
        if (n < 0) failed.fetch_add(1, std::memory_order_relaxed);
        close(fd);
      }
      bytes.fetch_add(mine, std::memory_order_relaxed);
    });
  }
  for (std::thread& t : pool) t.join();
  const auto done = Clock::now();
  const double list = std::chrono::duration<double>(listed - start).count();
  const double read = std::chrono::duration<double>(done - listed).count();
  printf("files=%zu bytes=%llu failed=%llu threads=%u list=%.3f read=%.3f total=%.3f\n",
         files.size(), bytes.load(), failed.load(), threads, list, read, list + read);
  return failed.load() == 0 ? 0 : 1;
}
