/*
 * Turns numbers and byte sizes into text in the locale of the translator's current language. Both
 * formatting functions ask for that locale on each call, so nothing is cached across a change of
 * language. Sizes are first written in English, then taken apart and rewritten.
 */
#include "qferrow/gui/language_format.h"

#include <algorithm>

#include <QRegularExpression>

#include "qferrow/translator.h"
#include "qferrow/utils.h"

namespace qferrow::gui {

QLocale language_locale()
{
    if (!Translator::singleton())
        return QLocale(QLocale::English, QLocale::UnitedStates);
    const QLocale locale(Translator::locale());
    // A code Qt does not know gives the C locale: English then.
    if (locale.language() == QLocale::C)
        return QLocale(QLocale::English, QLocale::UnitedStates);
    return locale;
}

QString number_text(double value, int decimals)
{
    return language_locale().toString(value, 'f', std::clamp(decimals, 0, 6));
}

QString size_text(double bytes, const QString& suffix)
{
    const QString english = sizeof_fmt(bytes, suffix);
    // Sign and grouped digits, one decimal, then the unit; text of another shape is returned as it
    // came.
    static const QRegularExpression number(QStringLiteral("^(-?[0-9,]+)\\.([0-9]) (.*)$"));
    const QRegularExpressionMatch match = number.match(english);
    if (!match.hasMatch())
        return english;
    const QLocale locale = language_locale();
    if (locale.decimalPoint() == QLatin1Char('.') && locale.groupSeparator() == QLatin1Char(','))
        return english;
    QString whole = match.captured(1);
    whole.remove(QLatin1Char(','));
    const double value = (whole + QLatin1Char('.') + match.captured(2)).toDouble();
    return locale.toString(value, 'f', 1) + QLatin1Char(' ') + match.captured(3);
}

} // namespace qferrow::gui
