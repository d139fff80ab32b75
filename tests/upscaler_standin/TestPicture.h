#pragma once

#include <opencv2/core.hpp>

#include <QByteArray>
#include <QString>

// Deterministic pictures with edges, gradients and noise, written where the tests need them.
class TestPicture
{
public:
    // channels 1, 3 or 4; depth CV_8U or CV_16U. A 4-channel picture has a varying, partly hard alpha.
    static cv::Mat pattern(cv::Size size, int channels, int depth = CV_8U);

    // Encodes with the codec of extension (".png", ".jpg", ".webp") and writes through QFile, so
    // non-ASCII names work. Returns false on failure.
    static bool save(const cv::Mat& picture, const QString& path, const char* extension = ".png");

    static cv::Mat load(const QString& path);

    // A valid grey PNG of 1 bit per pixel, all black: a few hundred kilobytes that decode to width x height
    // bytes.
    static QByteArray bombPng(quint32 width, quint32 height);
    // A PNG chunk with its length and checksum.
    static QByteArray pngChunk(const QByteArray& type, const QByteArray& data);
    static QByteArray head(const QString& path, int bytes);
};
