#include "ImageLabel.h"

#include "core/ImageFiles.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsScene>

ImageLabel::ImageLabel(QWidget* parent)
    : QGraphicsView(parent), _scene(new QGraphicsScene(this)), _image_item(new QGraphicsPixmapItem)
{
    setScene(_scene);
    _scene->addItem(_image_item);
    // Drops belong to the main window: let them pass through the view to it.
    setAcceptDrops(false);
    viewport()->setAcceptDrops(false);
}

void ImageLabel::set_image(const QPixmap& pixmap)
{
    _pixmap = pixmap;
    if (!_image_item) {
        // Clearing the scene deleted the item; a new picture gets a new one.
        _image_item = new QGraphicsPixmapItem;
        _scene->addItem(_image_item);
    }
    _update_pixmap();
}

void ImageLabel::set_image(const QString& path)
{
    set_image(QPixmap::fromImage(ImageFiles::load_qimage(path)));
}

void ImageLabel::clear_scene()
{
    _scene->clear(); // deletes the item too
    _image_item = nullptr;
}

QPixmap ImageLabel::shown_pixmap() const
{
    return _image_item ? _image_item->pixmap() : QPixmap();
}

void ImageLabel::resizeEvent(QResizeEvent* event)
{
    QGraphicsView::resizeEvent(event);
    _update_pixmap();
}

void ImageLabel::_update_pixmap()
{
    // A cleared view stays empty across resizes; a null picture leaves what is shown as it is.
    if (_pixmap.isNull() || !_image_item)
        return;
    // Always from the full-size picture, never from the previous scaled copy.
    const QPixmap scaled = _pixmap.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    _image_item->setPixmap(scaled);
    setSceneRect(scaled.rect());
}
