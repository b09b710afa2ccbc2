// The loader's file work against its floor: making both working copies from two 64 MiB stored
// copies and scrambling both again, next to the least that the same work costs in this process
// (read each file, RC4 it with OpenSSL, write it). Reports the ratio of the two and the peak
// memory that making one 64 MiB working copy takes.
#include <benchmark/benchmark.h>
#include <openssl/rc4.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Main.h"
#include "QmxKeys.h"

namespace {

constexpr size_t kFileSize = size_t(64) << 20;
std::filesystem::path gDir;

std::string Path(const char* name) { return (gDir / name).string(); }

// Random stored copies, written in chunks so that the process holds no 64 MiB block of its own
// when the memory of the working-copy code is measured.
void MakeStoredCopies() {
  gDir = std::filesystem::temp_directory_path() / ("qmx-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(gDir);
  std::mt19937_64 rng(42);
  std::vector<uint64_t> chunk(1 << 17);
  for (const char* name : {"QMXMAIN.MTQ", "QMXMAIN.MTZ"}) {
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    for (size_t done = 0; done < kFileSize; done += chunk.size() * sizeof(uint64_t)) {
      for (auto& v : chunk) v = rng();
      out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size() * sizeof(uint64_t)));
    }
    if (!out) throw std::runtime_error("cannot write the stored copies");
  }
}

void LoaderWork() {
  qmx::MakeWorkingCopy(Path("QMXMAIN.MTQ"), Path("QMXMN.MTQ"));
  qmx::MakeWorkingCopy(Path("QMXMAIN.MTZ"), Path("QMXMN.MTZ"));
  qmx::ScrambleWorkingCopy(Path("QMXMN.MTQ"));
  qmx::ScrambleWorkingCopy(Path("QMXMN.MTZ"));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void FloorTransform(const std::string& source, const std::string& target, const char* key) {
  std::vector<unsigned char> buf;
  {
    FILE* in = std::fopen(source.c_str(), "rb");
    if (!in) throw std::runtime_error("cannot open " + source);
    std::fseek(in, 0, SEEK_END);
    buf.resize(size_t(std::ftell(in)));
    std::fseek(in, 0, SEEK_SET);
    const size_t got = std::fread(buf.data(), 1, buf.size(), in);
    std::fclose(in);
    if (got != buf.size()) throw std::runtime_error("short read of " + source);
  }
  RC4_KEY rc4;
  RC4_set_key(&rc4, int(std::char_traits<char>::length(key)), reinterpret_cast<const unsigned char*>(key));
  RC4(&rc4, buf.size(), buf.data(), buf.data());
  FILE* out = std::fopen(target.c_str(), "wb");
  if (!out) throw std::runtime_error("cannot create " + target);
  const size_t put = std::fwrite(buf.data(), 1, buf.size(), out);
  if (std::fclose(out) != 0 || put != buf.size()) throw std::runtime_error("short write of " + target);
}
#pragma GCC diagnostic pop

void FloorWork() {
  FloorTransform(Path("QMXMAIN.MTQ"), Path("floor.MTQ"), qmx::keys::StoredCopyKey);
  FloorTransform(Path("QMXMAIN.MTZ"), Path("floor.MTZ"), qmx::keys::StoredCopyKey);
  FloorTransform(Path("floor.MTQ"), Path("floor.MTQ"), qmx::keys::ScrambleKey);
  FloorTransform(Path("floor.MTZ"), Path("floor.MTZ"), qmx::keys::ScrambleKey);
}

void BM_LoaderWorkingCopies(benchmark::State& state) {
  for (auto _ : state) LoaderWork();
  state.SetBytesProcessed(int64_t(state.iterations()) * 4 * int64_t(kFileSize));
}
void BM_FloorOpenSslRc4(benchmark::State& state) {
  for (auto _ : state) FloorWork();
  state.SetBytesProcessed(int64_t(state.iterations()) * 4 * int64_t(kFileSize));
}
// One run takes seconds; the machine is shared, so each side keeps its best of five.
BENCHMARK(BM_FloorOpenSslRc4)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_LoaderWorkingCopies)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

// Peak resident memory of a fresh child process that makes one 64 MiB working copy, and how much
// of it the making added, in MiB.
void MeasureWorkingCopyMemory(double& peakMiB, double& addedMiB) {
  int pipeFd[2];
  if (pipe(pipeFd) != 0) throw std::runtime_error("pipe");
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFd[0]);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    qmx::MakeWorkingCopy(Path("QMXMAIN.MTQ"), Path("QMXMN.MTQ"));
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const long values[2] = {after.ru_maxrss, after.ru_maxrss - before.ru_maxrss};
    (void)!write(pipeFd[1], values, sizeof values);
    _exit(0);
  }
  close(pipeFd[1]);
  long values[2] = {0, 0};
  const ssize_t got = read(pipeFd[0], values, sizeof values);
  close(pipeFd[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (got != ssize_t(sizeof values)) throw std::runtime_error("the measuring child failed");
  peakMiB = double(values[0]) / 1024.0;
  addedMiB = double(values[1]) / 1024.0;
}

// Keeps the best time of each benchmark for the comparison printed at the end.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        auto [it, fresh] = times.emplace(run.run_name.function_name, run.GetAdjustedRealTime());
        if (!fresh && run.GetAdjustedRealTime() < it->second) it->second = run.GetAdjustedRealTime();
      }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MakeStoredCopies();
  double peakMiB = 0, addedMiB = 0;
  MeasureWorkingCopyMemory(peakMiB, addedMiB);
  std::printf("Making one 64 MiB working copy: peak resident memory %.1f MiB, of which %.1f MiB added by it\n", peakMiB,
              addedMiB);

  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto loader = reporter.times.find("BM_LoaderWorkingCopies");
  const auto floor = reporter.times.find("BM_FloorOpenSslRc4");
  if (loader != reporter.times.end() && floor != reporter.times.end())
    std::printf("Working copies against the OpenSSL floor, best runs: %.0f ms / %.0f ms, ratio %.3f (goal <= 1.2)\n",
                loader->second, floor->second, loader->second / floor->second);
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(gDir, ignored);
  return 0;
}
