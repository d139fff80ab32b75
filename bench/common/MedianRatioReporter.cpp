#include "MedianRatioReporter.h"

#include <cstdio>
#include <utility>

MedianRatioReporter::MedianRatioReporter(std::string subject, std::string baseline)
    : ConsoleReporter(OO_Tabular), m_subject(std::move(subject)), m_baseline(std::move(baseline))
{
}

void MedianRatioReporter::ReportRuns(const std::vector<Run>& runs)
{
    for (const Run& run : runs)
        if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
            m_medians[run.run_name.args][run.run_name.function_name] =
                run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond) /
                benchmark::GetTimeUnitMultiplier(run.time_unit);
    ConsoleReporter::ReportRuns(runs);
}

void MedianRatioReporter::Finalize()
{
    ConsoleReporter::Finalize();
    for (const auto& [args, byFunction] : m_medians) {
        const auto subject = byFunction.find(m_subject);
        const auto baseline = byFunction.find(m_baseline);
        if (subject == byFunction.end() || baseline == byFunction.end() || baseline->second <= 0)
            continue;
        std::printf("ratio %s / %s [%s]: %.3f ms / %.3f ms = %.2f\n", m_subject.c_str(), m_baseline.c_str(),
                    args.c_str(), subject->second, baseline->second, subject->second / baseline->second);
    }
    std::fflush(stdout);
}

int MedianRatioReporter::run_benchmarks(int argc, char** argv, const std::vector<std::string>& default_flags,
                                        const std::string& subject, const std::string& baseline)
{
    std::vector<std::string> flags = default_flags;
    std::vector<char*> args{argv[0]};
    for (std::string& flag : flags)
        args.push_back(flag.data());
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    MedianRatioReporter reporter(subject, baseline);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
