#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <functional>

// Cuts a stream of bytes into lines that end at LF, CR or CR LF, looking at each byte at most twice. Empty
// lines are dropped. A line keeps at most its first max_line_bytes bytes, so an endless line costs constant
// memory; the cut-off part is dropped whichever way the bytes arrive.
class LineSplitter
{
public:
    using LineHandler = std::function<void(QByteArrayView line)>;

    explicit LineSplitter(qsizetype max_line_bytes);

    // Hands each line completed by these bytes to handle. The view lives only during the call.
    void feed(QByteArrayView bytes, const LineHandler& handle);
    // Hands the last line, one without a line end, to handle and starts afresh.
    void finish(const LineHandler& handle);

    // Bytes held of the unfinished line.
    qsizetype pending_size() const { return _pending.size(); }

private:
    void keep(QByteArrayView part);

    qsizetype _max_line_bytes;
    QByteArray _pending;
};
