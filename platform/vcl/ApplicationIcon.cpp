/*
 * Turns an icon group from the resource table into the application's window icon: Qt decodes each
 * image, PNG or bitmap, into one pixmap of a QIcon, and images that fail to decode are skipped.
 */
#include "platform/vcl/ApplicationIcon.h"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <vector>

namespace quorvel::vcl {

namespace {

QImage ReadImage(const rtl::TIconImage& image) {
  QImage result;
  if (image.IsPng()) {
    result.loadFromData(
        QByteArrayView(image.Data.data(), static_cast<qsizetype>(image.Data.size())), "PNG");
  } else {
    // A bitmap image is read the way an .ico file holding it alone is.
    const std::vector<uint8_t> file = rtl::IconFile({image});
    result.loadFromData(QByteArrayView(file.data(), static_cast<qsizetype>(file.size())), "ICO");
  }
  // A null image when decoding fails; the caller skips it.
  return result;
}

}  // namespace

bool LoadApplicationIcon(const rtl::TResourceTable& table, const rtl::TResourceId& name) {
  if (!table.Find(rtl::RT_GROUP_ICON, name)) {
    return false;
  }
  std::vector<rtl::TIconImage> images;
  try {
    images = table.IconGroup(name);
  } catch (const rtl::Exception&) {
    return false;
  }
  QIcon icon;
  for (const rtl::TIconImage& image : images) {
    const QImage read = ReadImage(image);
    if (!read.isNull()) {
      icon.addPixmap(QPixmap::fromImage(read));
    }
  }
  // Empty when the group held no images or none of them decoded; the current icon stays.
  if (icon.isNull()) {
    return false;
  }
  QApplication::setWindowIcon(icon);
  return true;
}

}  // namespace quorvel::vcl
