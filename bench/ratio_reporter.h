// A console reporter that, after the run, prints the time of each benchmark
// relative to a named reference benchmark of the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Pairs of (benchmark name, reference benchmark name).
    explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs)
        : pairs_(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            // By function name, and by full name for benchmarks with arguments.
            times_[run.run_name.function_name] = run.GetAdjustedRealTime();
            times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nRatios (time / reference time; higher is slower):\n");
        for (const auto& [name, reference] : pairs_) {
            auto a = times_.find(name), b = times_.find(reference);
            if (a == times_.end() || b == times_.end() || b->second <= 0) continue;
            std::printf("  %-40s / %-28s = %8.2f\n", name.c_str(), reference.c_str(), a->second / b->second);
        }
    }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
    std::map<std::string, double> times_;
};

}  // namespace quorvel::bench
