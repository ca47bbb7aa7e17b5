// The language of the recorder's texts. They are written in Chinese, which
// zh locales see exactly as they are; every other locale gets English
// through Qt's translation system (the translation is built into the
// program).
//
// Thread contract: the GUI thread, after the application object exists.
#pragma once

class QLocale;

// Installs the English translation unless ALocale's language is Chinese.
// True when it was installed.
bool InstallTranslation(const QLocale& ALocale);
// Removes what InstallTranslation installed.
void RemoveTranslation();
