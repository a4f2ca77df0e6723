// Numbers and sizes in the form of the language the windows show: "1,250.5"
// and "20.0 MiB" in English, "1 250,5" and "20,0 Mio" in French.
#pragma once

#include <QLocale>
#include <QString>

namespace qferrow::gui {

// The locale of the translator's current language; English without one.
QLocale language_locale();

// The value with that many decimals (0 to 6) in the language's form.
QString number_text(double value, int decimals);

// sizeof_fmt's text with its number written in the language's form.
QString size_text(double bytes, const QString& suffix);

} // namespace qferrow::gui
