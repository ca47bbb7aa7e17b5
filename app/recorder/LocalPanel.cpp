/*
 * Turns the recorder's state into a coloured headline, a details text and a small picture beside
 * them. The state methods compose their texts and hand them to Set, which writes both labels.
 * ShowRecording stores the name, size and rate and zeroes the counters; ShowProgress and
 * ShowPaused redraw from those fields, so it has to come before them. The picture takes its own
 * path: ShowPreview fills it, and states that have none to keep call ClearPreview.
 */
#include "app/recorder/LocalPanel.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

#include "platform/BitmapScaler.h"

// Fractions of a second are cut off and a negative duration counts as zero: 3725999999 gives 3725
// s, shown as "01:02:05". Two digits are a minimum, so 100 hours print as "100:00:00".
QString FormatDuration(qint64 AMicroseconds) {
  const qint64 seconds = std::max<qint64>(AMicroseconds, 0) / 1000000;
  return QString("%1:%2:%3")
      .arg(seconds / 3600, 2, 10, QChar('0'))
      .arg(seconds / 60 % 60, 2, 10, QChar('0'))
      .arg(seconds % 60, 2, 10, QChar('0'));
}

// A limit itself belongs to the next unit: 1023 gives "1023 B", 1024 gives "1.0 KB", 1536 gives
// "1.5 KB".
QString FormatBytes(qint64 ABytes) {
  if (ABytes < 1024) return QString("%1 B").arg(ABytes);
  if (ABytes < 1024 * 1024) return QString("%1 KB").arg(ABytes / 1024.0, 0, 'f', 1);
  if (ABytes < 1024LL * 1024 * 1024) return QString("%1 MB").arg(ABytes / (1024.0 * 1024), 0, 'f', 1);
  return QString("%1 GB").arg(ABytes / (1024.0 * 1024 * 1024), 0, 'f', 2);
}

// Parses just the first 12 characters, so what follows them does not matter: "240305142530.mp4"
// gives "2024-03-05 14:25:30".
QString RecordingStartText(const QString& AFileName) {
  const QFileInfo file(AFileName);
  const QString name = file.fileName();
  QDateTime start = QDateTime::fromString(name.left(12), "yyMMddHHmmss");
  // Two-digit years are read as 19yy.
  if (start.isValid() && start.date().year() < 2000) start = start.addYears(100);
  // If the file does not exist either, its time is invalid and the result is an empty string.
  if (!start.isValid()) start = file.lastModified();
  return start.toString("yyyy-MM-dd HH:mm:ss");
}

TLocalPanel::TLocalPanel(QWidget* AParent) : QFrame(AParent) {
  setObjectName("localPanel");
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(10, 5, 5, 5);
  layout->setSpacing(8);
  auto* text = new QVBoxLayout();
  text->setSpacing(2);
  FHeadline = new QLabel(this);
  FHeadline->setObjectName("panelHeadline");
  FDetails = new QLabel(this);
  FDetails->setObjectName("panelDetails");
  FDetails->setWordWrap(true);
  FDetails->setTextInteractionFlags(Qt::NoTextInteraction);
  text->addWidget(FHeadline);
  text->addWidget(FDetails, 1, Qt::AlignTop);
  // The stretch gives the text all the width the preview leaves; while hidden, the preview takes
  // none.
  layout->addLayout(text, 1);
  FPreview = new QLabel(this);
  FPreview->setObjectName("panelPreview");
  FPreview->setFixedSize(PreviewWidth, PreviewHeight);
  FPreview->setAlignment(Qt::AlignCenter);
  FPreview->setToolTip(tr("实时预览"));
  FPreview->hide();  // until the first picture
  layout->addWidget(FPreview, 0, Qt::AlignVCenter);
}

void TLocalPanel::ShowPreview(const TBitmap& ABitmap) {
  // Shrunk straight from the bitmap into the area's pixels (on a HiDPI
  // screen, its device pixels).
  const qreal ratio = devicePixelRatioF();
  // At a ratio of 2 the limits are 176 x 100 pixels instead of 88 x 50.
  const TFitSize size =
      FitInside(ABitmap.Width, ABitmap.Height, qRound(PreviewWidth * ratio), qRound(PreviewHeight * ratio));
  QImage image(size.Width, size.Height, QImage::Format_RGB32);
  // On failure the previous picture stays, since nothing has been replaced yet.
  if (image.isNull() || !ScaleBitmapToRGB32(ABitmap, reinterpret_cast<uint32_t*>(image.bits()), size.Width, size.Height,
                                            static_cast<size_t>(image.bytesPerLine())))
    return;
  // Without the ratio Qt would treat a picture 176 pixels wide as 176 units, twice the label's
  // width, and crop it.
  image.setDevicePixelRatio(ratio);
  FPreviewImage = image;
  FPreview->setPixmap(QPixmap::fromImage(image));
  FPreview->show();
}

void TLocalPanel::ClearPreview() {
  FPreviewImage = QImage();
  FPreview->clear();
  FPreview->hide();
}

void TLocalPanel::Set(const QString& AColour, const QString& AHeadline, const QString& ADetails) {
  FHeadline->setStyleSheet("color: " + AColour + "; font-weight: bold;");
  FHeadline->setText(AHeadline);
  FDetails->setText(ADetails);
  // The tooltip keeps the whole text readable where the panel is too small for it.
  FDetails->setToolTip(ADetails);
}

void TLocalPanel::ShowReady(const QString& AFolder) {
  ClearPreview();
  Set("#263240", tr("就绪"), tr("Ctrl+F12 全屏录制，Ctrl+F11 停止。视频保存到 ") + AFolder);
}

void TLocalPanel::ShowRecording(const QString& AFileName, const QString& ASize, const QString& AVideoRate) {
  FFileName = AFileName;
  // "1920,1080" becomes "1920×1080".
  FSize = QString(ASize).replace(',', QChar(0xD7));
  FVideoRate = AVideoRate;
  FDurationUs = 0;
  FBytes = 0;
  // Reset before ShowProgress, which picks the headline by it; a pause left from the last
  // recording would show otherwise.
  FPaused = false;
  ClearPreview();
  ShowProgress(0, 0);
}

void TLocalPanel::ShowProgress(qint64 ADurationUs, qint64 ABytes) {
  FDurationUs = ADurationUs;
  FBytes = ABytes;
  // One arg call fills in all the strings at once, so a "%2" inside a file name is not taken for a
  // placeholder.
  const QString details = QString("%1 · %2 · 15 fps · %3 · %4")
                              .arg(QFileInfo(FFileName).fileName(), FSize, FVideoRate, FormatBytes(FBytes));
  if (FPaused)
    Set("#b26b00", tr("❚❚ 已暂停  ") + FormatDuration(FDurationUs), details);
  else
    Set("#c0261c", tr("● 正在录制  ") + FormatDuration(FDurationUs), details);
}

void TLocalPanel::ShowPaused(bool APaused) {
  FPaused = APaused;
  // Redraws with the stored numbers, so the change shows without waiting for the next progress
  // report.
  ShowProgress(FDurationUs, FBytes);
}

// Without an error the preview is left alone, which is what keeps the last picture on the panel.
void TLocalPanel::ShowFinished(const QString& AFileName, qint64 ADurationUs, const QString& AError) {
  const QFileInfo file(AFileName);
  const QString size = file.exists() ? FormatBytes(file.size()) : tr("文件不存在");
  if (!AError.isEmpty()) {
    ClearPreview();
    // What was written before the error plays: say where it is.
    Set("#c0261c", tr("录制出错"), file.exists() ? AError + "\n" + file.fileName() + " · " + size : AError);
    return;
  }
  Set("#26734d", tr("上次录制  ") + FormatDuration(ADurationUs), file.fileName() + " · " + size);
}

void TLocalPanel::ShowFailure(const QString& AMessage) {
  ClearPreview();
  Set("#c0261c", tr("无法开始录制"), AMessage);
}

void TLocalPanel::ShowFinishing(const QString& AFileName, bool ARecovered) {
  const QFileInfo file(AFileName);
  Set("#1a5fb4", tr("正在完成…"),
      (ARecovered ? tr("恢复 %1 的录制 · ").arg(RecordingStartText(AFileName)) : QString()) + file.fileName());
}

void TLocalPanel::ShowRecovered(const QString& AFileName, qint64 ADurationUs, const QString& AError) {
  const QFileInfo file(AFileName);
  const QString what = tr("已恢复 %1 的录制  %2").arg(RecordingStartText(AFileName), FormatDuration(ADurationUs));
  const QString where = file.fileName() + " · " + (file.exists() ? FormatBytes(file.size()) : tr("文件不存在"));
  // A picture still shown here would belong to another recording than the recovered one.
  ClearPreview();
  if (AError.isEmpty())
    Set("#26734d", what, where);
  else
    Set("#b26b00", what, where + "\n" + AError);
}

QString TLocalPanel::Headline() const { return FHeadline->text(); }
QString TLocalPanel::Details() const { return FDetails->text(); }
