/*
 * Holds at most one English translator for the application, replaced or dropped on each install
 * call.
 */
#include "app/recorder/Translation.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTranslator>
#include <memory>

namespace {

std::unique_ptr<QTranslator>& Installed() {
  static std::unique_ptr<QTranslator> translator;
  return translator;
}

}  // namespace

bool InstallTranslation(const QLocale& ALocale) {
  // Comes before the language check, so a Chinese locale also drops English installed earlier.
  RemoveTranslation();
  if (ALocale.language() == QLocale::Chinese) return false;
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(":/i18n/tamblor_en.qm") || !QCoreApplication::installTranslator(translator.get())) return false;
  // Qt keeps only the raw pointer, so the object must stay owned here while installed.
  Installed() = std::move(translator);
  return true;
}

void RemoveTranslation() {
  if (!Installed()) return;
  QCoreApplication::removeTranslator(Installed().get());
  Installed().reset();
}
