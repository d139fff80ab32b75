#pragma once

#include "core/ImageFiles.h"

#include <QGraphicsView>
#include <QPixmap>

class QGraphicsPixmapItem;
class QGraphicsScene;

// Shows one picture scaled to fit the whole widget with its aspect ratio kept, and rescales it from the
// stored full-size picture whenever the widget changes size.
class ImageLabel : public QGraphicsView
{
    Q_OBJECT

public:
    explicit ImageLabel(QWidget* parent = nullptr);

    // Stores the picture and shows it scaled. A path that can't be loaded stores a null picture, which
    // leaves on screen whatever was shown before. A picture too large to hold at full size is stored at
    // the largest size that fits the allocation limit.
    void set_image(const QPixmap& pixmap);
    void set_image(const QString& path);

    // Empties the view; it stays empty across resizes until the next set_image.
    void clear_scene();

    // The most a picture loaded from a path may take decoded, in megabytes.
    void set_allocation_limit_mb(int limit_mb) { _allocation_limit_mb = limit_mb; }

    // The picture as last given to set_image (full size; null when none or when loading failed).
    const QPixmap& stored_pixmap() const { return _pixmap; }
    // The scaled copy on screen; null when the view is empty.
    QPixmap shown_pixmap() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _update_pixmap();

    QGraphicsScene* _scene;
    QGraphicsPixmapItem* _image_item; // owned by _scene; null after the scene was cleared
    QPixmap _pixmap;
    int _allocation_limit_mb = ImageFiles::allocation_limit_mb;
};
