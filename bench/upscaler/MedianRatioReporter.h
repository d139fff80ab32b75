#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>

// Console output as usual, and at the end one line per argument set giving the median time of the
// stand-in divided by the median time of plain OpenCV, both taken in the same run.
class MedianRatioReporter : public benchmark::ConsoleReporter
{
public:
    MedianRatioReporter(std::string subject, std::string baseline);

    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

private:
    std::string m_subject;
    std::string m_baseline;
    std::map<std::string, std::map<std::string, double>> m_medians; // args -> function -> ms
};
