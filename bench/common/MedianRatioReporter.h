#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

// Console output as usual, and at the end one line per argument set giving the median time of the
// subject divided by the median time of its baseline, both taken in the same run.
class MedianRatioReporter : public benchmark::ConsoleReporter
{
public:
    MedianRatioReporter(std::string subject, std::string baseline);

    // A benchmark program's whole main: runs the registered benchmarks with default_flags first (so that
    // flags given on the command line override them) and this reporter. Non-zero for unknown flags.
    static int run_benchmarks(int argc, char** argv, const std::vector<std::string>& default_flags,
                              const std::string& subject, const std::string& baseline);

    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

private:
    std::string m_subject;
    std::string m_baseline;
    std::map<std::string, std::map<std::string, double>> m_medians; // args -> function -> ms
};
