// The panel in the middle of the main window: what the recorder is doing
// and the last recording at a glance (name, size, duration), or why the
// last request failed. Everything comes from this machine: no network.
// While recording, a small live picture of the recording sits at its
// right; after the recording its last picture stays there, until the next
// recording, a failure or the ready state clears it.
//
// Thread contract: the GUI thread only.
#pragma once

#include <QFrame>
#include <QImage>

#include "platform/Bitmap.h"

class QLabel;

class TLocalPanel : public QFrame {
  Q_OBJECT
public:
  explicit TLocalPanel(QWidget* AParent = nullptr);

  void ShowReady(const QString& AFolder);
  // ARect: "w,h" of the capture; AVideoRate: the bit-rate item.
  void ShowRecording(const QString& AFileName, const QString& ASize, const QString& AVideoRate);
  void ShowProgress(qint64 ADurationUs, qint64 ABytes);
  void ShowPaused(bool APaused);
  // The last recording: its file as it is on disk now.
  void ShowFinished(const QString& AFileName, qint64 ADurationUs, const QString& AError);
  void ShowFailure(const QString& AMessage);
  // A recording is being rewritten as an ordinary MP4 (ARecovered: one a
  // recorder that died left behind).
  void ShowFinishing(const QString& AFileName, bool ARecovered);
  // A recording a recorder that died left behind was finished (AError
  // empty) or stays as it was, playable, with AError saying why.
  void ShowRecovered(const QString& AFileName, qint64 ADurationUs, const QString& AError);
  // A picture of the recording, shrunk into the preview area (copied: the
  // bitmap may go after the call). A picture that cannot be read is left
  // out.
  void ShowPreview(const TBitmap& ABitmap);
  void ClearPreview();

  // The size of the preview area.
  static constexpr int PreviewWidth = 88;
  static constexpr int PreviewHeight = 50;

  QString Headline() const;
  QString Details() const;
  // The picture shown (null when none).
  QImage PreviewImage() const { return FPreviewImage; }

private:
  void Set(const QString& AColour, const QString& AHeadline, const QString& ADetails);

  QLabel* FHeadline;
  QLabel* FDetails;
  QLabel* FPreview;
  QImage FPreviewImage;
  QString FState;
  QString FFileName, FSize, FVideoRate;
  qint64 FDurationUs = 0;
  qint64 FBytes = 0;
  bool FPaused = false;
};

// "hh:mm:ss" of a duration in microseconds.
QString FormatDuration(qint64 AMicroseconds);
// "12.3 MB" style, units of 1024.
QString FormatBytes(qint64 ABytes);
// When a recording started: from its name ("yymmddhhmmss…"), else the
// file's time; "yyyy-MM-dd hh:mm:ss".
QString RecordingStartText(const QString& AFileName);
