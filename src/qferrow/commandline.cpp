/*
 * Turns the process's arguments into one command, its options and an exit code.
 * CliHandler::handle() drives it all: it sets up an early log, merges configuration sources and
 * arguments through CliParser, looks up the handler, configures the final log, applies the options
 * process-wide, opens the Manager and calls run_handler(). CliParser works from tables of
 * specifications that make_cli_parser() fills anew for each use. Which names the configuration
 * set, where its command came from and what the running command works on are kept in CliHandler
 * members between these steps, so the handlers rely on handle() having run first.
 */
#include "qferrow/commandline.h"

#include <cstdio>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSslSocket>
#include <QUrl>

#include "qferrow/cli_mistakes.h"
#include "qferrow/client/local/local_client.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/config_file.h"
#include "qferrow/constants.h"
#include "qferrow/dao/manager.h"
#include "qferrow/engine/engine.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/logging_config.h"
#include "qferrow/logging_filter_patterns.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/osi/osi.h"
#include "qferrow/path_utils.h"
#include "qferrow/repr.h"
#include "qferrow/system_exit.h"
#include "qferrow/tracing.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.commandline");

void print_to(std::FILE* stream, const QString& text)
{
    // Written as UTF-8 whatever the locale, and flushed at once because callers often throw
    // SystemExit right after printing.
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

const QStringList& command_words()
{
    // Only feeds the usage text. The words that are accepted come from make_cli_parser(), so a new
    // command has to be entered there and, to be listed for users, here too; "uninstall" is
    // accepted without being listed.
    static const QStringList words { QStringLiteral("access-online"), QStringLiteral("bind-root"),
        QStringLiteral("bind-server"), QStringLiteral("clean-folder"), QStringLiteral("console"),
        QStringLiteral("copy-share-link"), QStringLiteral("direct-transfer"),
        QStringLiteral("edit-metadata"), QStringLiteral("unbind-root"),
        QStringLiteral("unbind-server") };
    return words;
}

QString usage_text()
{
    QStringList lines { QStringLiteral("qferrow [command]"), QString(),
        QStringLiteral("If no command is provided, the graphical application is"),
        QStringLiteral("started along with a synchronization process."), QString(),
        QStringLiteral("Possible commands:") };
    for (const QString& word : command_words())
        lines << QStringLiteral("- ") + word;
    // The empty last entry makes the joined text end with a line feed. format_usage() counts on
    // it: it adds none to this text, but does add one to the usage it builds for a single command.
    lines << QString() << QStringLiteral("To get options for a specific command:") << QString()
          << QStringLiteral("  qferrow command --help") << QString();
    return lines.join(QLatin1Char('\n'));
}

QString value_text(const Value& value)
{
    // Text and paths come out bare, without the quoting or type marks that repr() may add, since
    // the result is used as a real value (a folder, a URL), not only shown.
    return value.is_null()                   ? QString()
        : value.is_text() || value.is_path() ? value.to_text()
                                             : value.repr();
}

// Integers from a configuration file arrive as text ("45"): typed as the option is.
Value typed_for(const ArgumentSpec& spec, const Value& value)
{
    // Text that is not a whole number is passed on unchanged; nothing is refused here, unlike for
    // the same option on the command line, where parse() stops with an error.
    if (spec.kind == ArgumentSpec::Kind::Integer && value.is_text()) {
        bool ok = false;
        const qint64 number = value.to_text().toLongLong(&ok);
        if (ok)
            return Value(number);
    }
    return value;
}

QString help_line(const ArgumentSpec& spec)
{
    QString left = QStringLiteral("  ");
    if (spec.positional()) {
        left += spec.flag;
    } else {
        if (!spec.short_flag.isEmpty())
            left += spec.short_flag + QStringLiteral(", ");
        left += spec.flag;
        if (spec.kind == ArgumentSpec::Kind::Choice)
            left += QStringLiteral(" {") + spec.choices.join(QLatin1Char(',')) + QLatin1Char('}');
        else if (spec.kind == ArgumentSpec::Kind::Text || spec.kind == ArgumentSpec::Kind::Integer)
            left += QLatin1Char(' ') + spec.dest.toUpper();
    }
    // The help texts start at column 34. "  --timeout TIMEOUT" has 19 characters and gets 15
    // blanks; "  --update-site-url UPDATE_SITE_URL" has 35, so its help goes to the next line,
    // indented by 34 blanks.
    if (left.size() < 34)
        return left.leftJustified(34) + spec.help;
    return left + QStringLiteral("\n") + QString(34, QLatin1Char(' ')) + spec.help;
}

} // namespace

// ----------------------------------------------------------------- ParsedOptions

QString ParsedOptions::text(const QString& name) const
{
    return optional_text(name).value_or(QString());
}

std::optional<QString> ParsedOptions::optional_text(const QString& name) const
{
    // No value and an empty text are kept apart. bind_server() relies on it: without a password it
    // asks for one, while an empty password given on purpose is taken as it is.
    const Value value = get(name);
    if (value.is_null())
        return std::nullopt;
    return value_text(value);
}

bool ParsedOptions::flag(const QString& name) const
{
    // A flag may hold more than a bool, because a configuration source can set it. Integers count
    // as true unless 0; anything else is read by get_value() and is true only if the outcome
    // equals Value(true).
    const Value value = get(name);
    if (value.is_bool())
        return value.to_bool();
    if (value.is_null())
        return false;
    if (value.is_int())
        return value.to_int() != 0;
    return get_value(value_text(value)) == Value(true);
}

QString ParsedOptions::command() const
{
    const QString name = text(QStringLiteral("command"));
    // "launch" stands for a start without a command word. It has a handler but no CommandSpec, so
    // looking it up in a parser gives null, which the callers have to accept.
    return name.isEmpty() ? QStringLiteral("launch") : name;
}

QString ParsedOptions::repr() const
{
    QStringList parts;
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        // This text goes to the log, so a password is replaced by the mask. A null one is printed
        // as it is, which shows that none was given without giving anything away.
        const bool secret = it.key() == QLatin1String("password") && !it.value().is_null();
        parts << it.key() + QLatin1Char('=')
                + (secret ? QStringLiteral("'") + QString::fromLatin1(MASK) + QLatin1Char('\'')
                          : it.value().repr());
    }
    return QStringLiteral("Namespace(") + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
}

QStringList mask_arguments(const QStringList& argv)
{
    QStringList masked;
    bool next_is_secret = false;
    for (const QString& argument : argv) {
        // Tested first, so the argument after "--password" is masked whatever it looks like, even
        // when it starts with a dash. The arguments "--password", "x", "--debug" become
        // "--password", the mask, "--debug"; the form with "=" is masked within the one argument.
        if (next_is_secret) {
            masked << QString::fromLatin1(MASK);
            next_is_secret = false;
        } else if (argument == QLatin1String("--password")) {
            masked << argument;
            next_is_secret = true;
        } else if (argument.startsWith(QLatin1String("--password="))) {
            masked << QStringLiteral("--password=") + QString::fromLatin1(MASK);
        } else {
            masked << argument;
        }
    }
    return masked;
}

// ----------------------------------------------------------------- CliParser

CliParser::CliParser(const QString& prog, const QString& usage, const QString& description)
    : m_prog(prog)
    , m_usage(usage)
    , m_description(description)
{ }

void CliParser::add_common(const ArgumentSpec& argument)
{
    m_common.append(argument);
}

void CliParser::add_command(const CommandSpec& command)
{
    m_commands.append(command);
}

void CliParser::set_defaults(const std::vector<std::pair<QString, Value>>& defaults)
{
    // Has to run before parse(), which copies these defaults into its result. A common option gets
    // the value as its new default, so a "timeout" of "45" from a file becomes the integer 45;
    // names that no common option uses are kept aside in m_extra_defaults. When a name comes
    // twice, the later value wins.
    for (const auto& [name, value] : defaults) {
        bool common = false;
        for (ArgumentSpec& spec : m_common) {
            if (spec.dest == name) {
                spec.default_value = typed_for(spec, value);
                common = true;
            }
        }
        if (common)
            continue;
        // The name is captured through an initializer because C++17 does not let a lambda capture
        // a structured binding directly.
        auto found = std::find_if(m_extra_defaults.begin(), m_extra_defaults.end(),
            [&key = name](const auto& item) { return item.first == key; });
        if (found != m_extra_defaults.end())
            found->second = value;
        else
            m_extra_defaults.emplace_back(name, value);
    }
}

const CommandSpec* CliParser::find_command(const QString& name) const
{
    for (const CommandSpec& command : m_commands)
        if (command.name == name)
            return &command;
    return nullptr;
}

const CommandSpec* CliParser::find_handler(const QString& handler) const
{
    for (const CommandSpec& command : m_commands)
        if (command.handler == handler)
            return &command;
    return nullptr;
}

const ArgumentSpec* CliParser::find_option(const QString& flag, const CommandSpec* command) const
{
    const auto matches = [&](const ArgumentSpec& spec) {
        return !spec.positional() && (spec.flag == flag || spec.short_flag == flag);
    };
    // The command's own options are searched before the common ones and so win when both use the
    // same flag. Until a command word was read, command is null and only common options are known:
    // "--file x access-online" is refused, "access-online --file x" is accepted.
    if (command) {
        for (const ArgumentSpec& spec : command->arguments)
            if (matches(spec))
                return &spec;
    }
    for (const ArgumentSpec& spec : m_common)
        if (matches(spec))
            return &spec;
    return nullptr;
}

QString CliParser::format_usage(const CommandSpec* command) const
{
    if (!command)
        return QStringLiteral("usage: ") + m_usage;
    QString usage = QStringLiteral("usage: %1 %2 [options]").arg(m_prog, command->name);
    for (const ArgumentSpec& spec : command->arguments)
        if (spec.positional())
            usage += QLatin1Char(' ') + spec.flag;
    return usage + QLatin1Char('\n');
}

QString CliParser::format_help(const CommandSpec* command) const
{
    QStringList lines { format_usage(command), command ? command->help : m_description, QString() };
    if (command) {
        QStringList positionals;
        for (const ArgumentSpec& spec : command->arguments)
            if (spec.positional())
                positionals << help_line(spec);
        if (!positionals.isEmpty())
            lines << QStringLiteral("positional arguments:") << positionals << QString();
    }
    // The line for --help is made up here because no table holds that option: parse() handles it
    // before it looks up any flag. The command's own options are listed ahead of the common ones.
    lines << QStringLiteral("options:")
          << help_line({ QStringLiteral("--help"), QStringLiteral("-h"), QStringLiteral("help"),
                 ArgumentSpec::Kind::Flag, {}, {},
                 QStringLiteral("Show this help message and exit") });
    if (command) {
        for (const ArgumentSpec& spec : command->arguments)
            if (!spec.positional())
                lines << help_line(spec);
    }
    for (const ArgumentSpec& spec : m_common)
        lines << help_line(spec);
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

void CliParser::error(const QString& message, const CommandSpec* command) const
{
    const QString prog = command ? m_prog + QLatin1Char(' ') + command->name : m_prog;
    const QString text = QStringLiteral("%1: error: %2").arg(prog, message);
    print_to(stderr, format_usage(command) + QLatin1Char('\n') + text + QLatin1Char('\n'));
    // Callers count on this throw and do not return after calling error(): parse(), for one,
    // dereferences the option pointer right after the call that reports it as null. The text was
    // printed above, hence told=true.
    throw SystemExit(2, text, /*told=*/true);
}

ParsedOptions CliParser::parse(const QStringList& arguments) const
{
    // Values are laid down in layers, each replacing the one before: extra defaults, common
    // defaults, the command's defaults, then what the arguments say. "given" records only names
    // that came from the arguments, which is how handle() and complete_configured_command() tell
    // an explicit value from a default. With "--timeout=45 bind-root /docs", timeout is 45,
    // command is bind_root, remote_root is "/docs", and local_folder has its default without being
    // in "given".
    ParsedOptions parsed;
    for (const auto& [name, value] : m_extra_defaults)
        parsed.values.insert(name, value);
    for (const ArgumentSpec& spec : m_common)
        if (spec.kind != ArgumentSpec::Kind::Version)
            parsed.values.insert(spec.dest, spec.default_value);

    const CommandSpec* command = nullptr;
    QStringList positionals;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString argument = arguments.at(i);
        // What is shown depends on the position: before the command word it is the general help,
        // after it the help of that command. Arguments further on are not looked at any more.
        if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            print_to(stdout, format_help(command));
            throw SystemExit(0);
        }
        // The first bare word names the command and later ones are its positional arguments. A
        // lone "-" counts as a bare word too. In a parser without commands every bare word lands
        // in positionals and is refused at the end.
        if (!argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("-")) {
            if (!m_commands.isEmpty() && !command) {
                command = find_command(argument);
                if (!command) {
                    QStringList choices;
                    for (const CommandSpec& known : m_commands)
                        choices << ::qferrow::repr(known.name);
                    error(QStringLiteral("argument command: invalid choice: %1 (choose from %2)")
                              .arg(::qferrow::repr(argument), choices.join(QStringLiteral(", "))),
                        nullptr);
                }
                // The handler name is stored, not the word typed: "bind-root" becomes "bind_root".
                // The command's option defaults can be added only now, as the command was unknown
                // before; its positional arguments get no default, so that a missing one is
                // noticed below.
                parsed.values.insert(QStringLiteral("command"), command->handler);
                parsed.given.insert(QStringLiteral("command"));
                for (const ArgumentSpec& spec : command->arguments)
                    if (!spec.positional())
                        parsed.values.insert(spec.dest, spec.default_value);
            } else {
                positionals << argument;
            }
            continue;
        }

        QString flag = argument;
        std::optional<QString> inline_value;
        // Cut at the first "=" only, so "--log-filename=a=b" has the value "a=b".
        // "--log-filename=" gives an empty value that still counts as given, because inline_value
        // is then set.
        if (const int equal = argument.indexOf(QLatin1Char('=')); equal > 0) {
            flag = argument.left(equal);
            inline_value = argument.mid(equal + 1);
        }
        const ArgumentSpec* spec = find_option(flag, command);
        if (!spec)
            error(QStringLiteral("unrecognized arguments: ") + argument, command);
        const QString name = QStringLiteral("argument ") + spec->flag;
        // Ends the run as soon as it is met, with exit code 0, whatever arguments follow.
        if (spec->kind == ArgumentSpec::Kind::Version) {
            print_to(stdout, CliHandler::get_version() + QLatin1Char('\n'));
            throw SystemExit(0);
        }
        if (spec->kind == ArgumentSpec::Kind::Flag) {
            if (inline_value)
                error(name + QStringLiteral(": ignored explicit argument ")
                        + ::qferrow::repr(*inline_value),
                    command);
            parsed.values.insert(spec->dest, true);
            parsed.given.insert(spec->dest);
            continue;
        }
        QString text;
        // The next argument is used up as the value unless it starts with a dash, since it is then
        // taken for another option. A value that does start with a dash has to be written with
        // "=", as in "--log-filename=-x".
        if (inline_value) {
            text = *inline_value;
        } else if (i + 1 < arguments.size() && !arguments.at(i + 1).startsWith(QLatin1Char('-'))) {
            text = arguments.at(++i);
        } else {
            error(name + QStringLiteral(": expected one argument"), command);
        }
        Value value = text;
        if (spec->kind == ArgumentSpec::Kind::Integer) {
            bool ok = false;
            const qint64 number = text.toLongLong(&ok);
            const QString from_cli = QStringLiteral(" From the command line.");
            // The range check comes first, and gets the raw text when it is no number, so that its
            // more precise message is preferred. For "--delay=abc" it is asked about the text
            // "abc"; if it has no objection, the plain "invalid int value" error follows.
            if (const auto refusal
                = range_refusal(spec->dest, ok ? Value(number) : Value(text), from_cli))
                error(name + QStringLiteral(": ") + *refusal, command);
            if (!ok)
                error(name + QStringLiteral(": invalid int value: ") + ::qferrow::repr(text),
                    command);
            value = number;
        } else if (spec->kind == ArgumentSpec::Kind::Choice && !spec->choices.contains(text)) {
            QStringList choices;
            for (const QString& choice : spec->choices)
                choices << ::qferrow::repr(choice);
            error(name
                    + QStringLiteral(": invalid choice: %1 (choose from %2)")
                          .arg(::qferrow::repr(text), choices.join(QStringLiteral(", "))),
                command);
        }
        parsed.values.insert(spec->dest, value);
        parsed.given.insert(spec->dest);
    }

    QStringList missing;
    if (command) {
        // Positional arguments are handed out in the order the command declares them. With
        // "bind-server user1", username is "user1" and quarmo_url is reported as required; a third
        // bare word would be left over and reported as unrecognized. Only one of the two can
        // happen with a command, as words are left over only once every place is filled.
        int next = 0;
        for (const ArgumentSpec& spec : command->arguments) {
            if (!spec.positional())
                continue;
            if (next < positionals.size()) {
                parsed.values.insert(spec.dest, positionals.at(next++));
                parsed.given.insert(spec.dest);
            } else {
                missing << spec.flag;
            }
        }
        positionals = positionals.mid(next);
    }
    if (!positionals.isEmpty())
        error(QStringLiteral("unrecognized arguments: ") + positionals.join(QLatin1Char(' ')),
            command);
    if (!missing.isEmpty())
        error(QStringLiteral("the following arguments are required: ")
                + missing.join(QStringLiteral(", ")),
            command);
    return parsed;
}

// ----------------------------------------------------------------- CliHandler

CliHandler::CliHandler() = default;

CliHandler::~CliHandler()
{
    // The engines' threads end before the application object goes.
    m_manager.reset();
}

QString CliHandler::get_version()
{
    return QString::fromLatin1(APP_VERSION);
}

QStringList CliHandler::handler_names()
{
    // Kept in step by hand with the table in find_handler(): a new handler has to be entered in
    // both. "launch" and "download_edit" have no command word in make_cli_parser().
    return { QStringLiteral("bind_server"), QStringLiteral("unbind_server"),
        QStringLiteral("bind_root"), QStringLiteral("unbind_root"), QStringLiteral("uninstall"),
        QStringLiteral("console"), QStringLiteral("clean_folder"),
        QStringLiteral("ctx_access_online"), QStringLiteral("ctx_copy_share_link"),
        QStringLiteral("ctx_edit_metadata"), QStringLiteral("ctx_direct_transfer"),
        QStringLiteral("download_edit"), QStringLiteral("launch") };
}

CliHandler::Handler CliHandler::find_handler(const QString& name)
{
    static const QHash<QString, Handler> table {
        { QStringLiteral("bind_server"), &CliHandler::bind_server },
        { QStringLiteral("unbind_server"), &CliHandler::unbind_server },
        { QStringLiteral("bind_root"), &CliHandler::bind_root },
        { QStringLiteral("unbind_root"), &CliHandler::unbind_root },
        { QStringLiteral("uninstall"), &CliHandler::uninstall },
        { QStringLiteral("console"), &CliHandler::console },
        { QStringLiteral("clean_folder"), &CliHandler::clean_folder },
        { QStringLiteral("ctx_access_online"), &CliHandler::ctx_access_online },
        { QStringLiteral("ctx_copy_share_link"), &CliHandler::ctx_copy_share_link },
        { QStringLiteral("ctx_edit_metadata"), &CliHandler::ctx_edit_metadata },
        { QStringLiteral("ctx_direct_transfer"), &CliHandler::ctx_direct_transfer },
        { QStringLiteral("download_edit"), &CliHandler::download_edit },
        { QStringLiteral("launch"), &CliHandler::launch_application },
    };
    // An unknown name gives null, which handle() turns into an error after it has also tried the
    // name as a command word.
    return table.value(name, nullptr);
}

CliParser CliHandler::make_cli_parser(bool add_subparsers) const
{
    using Kind = ArgumentSpec::Kind;
    CliParser parser(QStringLiteral("qferrow"), usage_text(),
        QStringLiteral("Command-line interface for Quarmo Ferrow operations."));
    // Defaults are read from the process-wide options when the parser is built. parse_cli() builds
    // its parser before it loads the configuration, and so has to pass the configured values on
    // through set_defaults().
    const Options& table = options();
    const QStringList levels { QStringLiteral("DEBUG"), QStringLiteral("INFO"),
        QStringLiteral("WARNING"), QStringLiteral("ERROR") };
    const auto option = [](const char* flag, const char* dest, Kind kind, Value default_value,
                            const QString& help, QStringList choices = {}) {
        // The fields are filled by position, so their order has to follow the declaration of
        // ArgumentSpec. The empty second one is the short flag, which options made this way do not
        // have.
        return ArgumentSpec { QString::fromLatin1(flag), {}, QString::fromLatin1(dest), kind,
            std::move(default_value), std::move(choices), help };
    };

    parser.add_common(option("--qmferrow-home", "qmferrow_home", Kind::Text,
        table.get_text(QStringLiteral("qmferrow_home")),
        QStringLiteral("Folder to store the Quarmo Ferrow configuration")));
    parser.add_common(option("--log-level-file", "log_level_file", Kind::Choice,
        default_log_level_file(), QStringLiteral("Minimum log level for the file log"), levels));
    parser.add_common(option("--log-level-console", "log_level_console", Kind::Choice,
        QString::fromLatin1(DEFAULT_LOG_LEVEL_CONSOLE),
        QStringLiteral("Minimum log level for the console log"), levels));
    // The null default means "not given"; configure_logger() then puts the log file into the logs
    // folder of the home.
    parser.add_common(option("--log-filename", "log_filename", Kind::Text, Value(),
        QStringLiteral("File used to store the logs")));
    parser.add_common(option("--locale", "locale", Kind::Text,
        table.get_text(QStringLiteral("locale")), QStringLiteral("Select the default language")));
    parser.add_common(option("--force-locale", "force_locale", Kind::Text, Value(),
        QStringLiteral("Force the language")));
    parser.add_common(option("--update-site-url", "update_site_url", Kind::Text,
        table.get_text(QStringLiteral("update_site_url")),
        QStringLiteral("Website for client auto-update")));
    parser.add_common(option("--channel", "channel", Kind::Choice,
        QString::fromLatin1(DEFAULT_CHANNEL), QStringLiteral("Update channel"),
        { QStringLiteral("alpha"), QStringLiteral("beta"), QStringLiteral("release"),
            QStringLiteral("centralized") }));
    parser.add_common(option("--debug", "debug", Kind::Flag, false,
        QStringLiteral("Debug mode: synchronization starts paused, each account uses two "
                       "file processors and core dumps are allowed (they may hold secrets).")));
    parser.add_common(option("--nofscheck", "nofscheck", Kind::Flag, false,
        QStringLiteral("Disable the standard check for binding, to allow installation on a "
                       "network file system.")));
    parser.add_common(option("--proxy-server", "proxy_server", Kind::Text, Value(),
        QStringLiteral("Define proxy server")));
    parser.add_common(option("--ssl-no-verify", "ssl_no_verify", Kind::Flag, false,
        QStringLiteral("Allow invalid or custom certificates. Enabling this option is strongly "
                       "discouraged.")));
    parser.add_common(option("--sync-and-quit", "sync_and_quit", Kind::Flag, false,
        QStringLiteral("Launch the synchronization and then exit the application.")));
    parser.add_common(option("--debug-pydev", "debug_pydev", Kind::Flag, false,
        QStringLiteral("Log the process id for a debugger to attach to before the console "
                       "application starts.")));
    parser.add_common(option("--delay", "delay", Kind::Integer, 30,
        QStringLiteral("Delay in seconds for remote polling")));
    parser.add_common(option("--handshake-timeout", "handshake_timeout", Kind::Integer, 60,
        QStringLiteral("HTTP request timeout in seconds for the handshake")));
    parser.add_common(option("--timeout", "timeout", Kind::Integer, 30,
        QStringLiteral("HTTP request timeout in seconds for synchronization Automation calls")));
    parser.add_common(option("--update-check-delay", "update_check_delay", Kind::Integer, 3600,
        QStringLiteral("Delay in seconds between checks for application update")));
    parser.add_common(option("--max-errors", "max_errors", Kind::Integer, 3,
        QStringLiteral("Maximum number of tries before giving up the synchronization of a file "
                       "in error")));
    // This kind carries no value. parse() leaves it out of the defaults and, when it meets it,
    // prints the version and stops.
    parser.add_common({ QStringLiteral("--version"), QStringLiteral("-v"),
        QStringLiteral("version"), Kind::Version, {}, {},
        QStringLiteral("Print the current version of the Quarmo Ferrow client") });

    // Without the commands, the parser refuses every bare word and its help lists the common
    // options only.
    if (!add_subparsers)
        return parser;

    const QString default_folder = get_default_local_folder();
    const QString bind_folder_help = QStringLiteral(
        "Local folder that will host the list of synchronized workspaces with a remote Quarmo "
        "server.");
    const auto positional = [](const char* name, const QString& help) {
        return ArgumentSpec { QString::fromLatin1(name), {}, QString::fromLatin1(name), Kind::Text,
            {}, {}, help };
    };
    const ArgumentSpec remote_repo = option("--remote-repo", "remote_repo", Kind::Text,
        QStringLiteral("default"), QStringLiteral("Name of the remote repository."));
    const ArgumentSpec file
        = option("--file", "file", Kind::Text, QString(), QStringLiteral("File path."));

    // In each command the second text is the handler name and has to be a key of the table in
    // find_handler(). The order of the positional arguments is the order in which parse() fills
    // them, so swapping two here changes what users have to type.
    parser.add_command({ QStringLiteral("bind-server"), QStringLiteral("bind_server"),
        QStringLiteral("Attach a local folder to a Quarmo server."),
        { positional("username", QStringLiteral("User account to connect to Quarmo")),
            positional("quarmo_url", QStringLiteral("URL of the Quarmo server.")),
            option("--password", "password", Kind::Text, Value(),
                QStringLiteral("Password for the Quarmo account")),
            option("--local-folder", "local_folder", Kind::Text, default_folder, bind_folder_help),
            remote_repo } });
    parser.add_command({ QStringLiteral("unbind-server"), QStringLiteral("unbind_server"),
        QStringLiteral("Detach from a remote Quarmo server."),
        { option("--local-folder", "local_folder", Kind::Text, default_folder,
            QStringLiteral("Local folder that hosts the list of synchronized workspaces with a "
                           "remote Quarmo server.")) } });
    const QVector<ArgumentSpec> root_arguments {
        positional("remote_root",
            QStringLiteral("Remote path or id reference of a folder to synchronize.")),
        option("--local-folder", "local_folder", Kind::Text, default_folder,
            bind_folder_help + QStringLiteral(" Must be bound with the \"bind-server\" command.")),
        remote_repo
    };
    parser.add_command({ QStringLiteral("bind-root"), QStringLiteral("bind_root"),
        QStringLiteral("Register a folder as a synchronization root."), root_arguments });
    parser.add_command({ QStringLiteral("unbind-root"), QStringLiteral("unbind_root"),
        QStringLiteral("Unregister a folder as a synchronization root."), root_arguments });
    parser.add_command({ QStringLiteral("uninstall"), QStringLiteral("uninstall"),
        QStringLiteral("Unregister the start at login, the folder link and the context-menu "
                       "entries (no data is removed)."),
        {} });
    parser.add_command({ QStringLiteral("console"), QStringLiteral("console"),
        QStringLiteral("Start in GUI-less mode."), {} });
    // Unlike for the binding commands, the default is null and not the usual local folder: without
    // --local-folder the handler refuses to run instead of cleaning a folder that nobody named.
    parser.add_command({ QStringLiteral("clean-folder"), QStringLiteral("clean_folder"),
        QStringLiteral("Recursively remove the extended attributes of a given folder."),
        { option("--local-folder", "local_folder", Kind::Text, Value(),
            QStringLiteral("Local folder to clean.")) } });
    parser.add_command({ QStringLiteral("access-online"), QStringLiteral("ctx_access_online"),
        QStringLiteral("Open the document in the browser."), { file } });
    parser.add_command({ QStringLiteral("copy-share-link"), QStringLiteral("ctx_copy_share_link"),
        QStringLiteral("Copy the document's share link to the clipboard."), { file } });
    parser.add_command({ QStringLiteral("edit-metadata"), QStringLiteral("ctx_edit_metadata"),
        QStringLiteral("Display the metadata window for a given file."), { file } });
    parser.add_command({ QStringLiteral("direct-transfer"), QStringLiteral("ctx_direct_transfer"),
        QStringLiteral("Direct Transfer of a given file to anywhere on the server."), { file } });
    return parser;
}

std::vector<std::pair<QString, Value>> CliHandler::load_config()
{
    std::vector<std::pair<QString, Value>> result;
    // A later source replaces the value of an earlier one but keeps its place in the list, so each
    // name occurs once. The source of the last "command" is remembered, because
    // complete_configured_command() needs to know that a configuration chose the command and names
    // that source in its message.
    const auto merge_one = [&](const QString& name, const Value& value, const QString& source) {
        auto found = std::find_if(result.begin(), result.end(),
            [&name](const auto& item) { return item.first == name; });
        if (found != result.end())
            found->second = value;
        else
            result.emplace_back(name, value);
        if (name == QLatin1String("command"))
            m_command_source = source;
    };
    const auto merge = [&](const LocalConfig& config) {
        const QString source
            = QStringLiteral("From %1, section [%2].").arg(repr(config.path), config.section);
        for (const auto& [name, value] : config.values)
            merge_one(name, value, source);
    };
    // Each file does two things: it changes the process-wide options at once and adds its values
    // to the result, which parse_cli() turns into parser defaults. A file that cannot be used or
    // holds no values is passed over.
    const auto read = [&](const ConfigPath& file) {
        const auto config = read_config_file(file.path, file.trust);
        if (!config || config->values.empty())
            return;
        options().update(config->values, Setter::Local,
            Options::Source::from_file(config->path, config->section));
        merge(*config);
    };

    // The operating system's own configuration (the Windows registry) comes
    // first, so every file overrides it; the other systems have none.
    {
        const auto system = AbstractOSIntegration::get()->get_system_configuration();
        if (!system.empty()) {
            options().update(system, Setter::Local,
                Options::Source::from_file(QStringLiteral("the Registry")));
            for (const auto& [name, value] : system)
                merge_one(name, value, QStringLiteral("From 'the Registry'."));
        }
    }
    // A file may move the home folder. If it differs after all files were read, the config.ini of
    // the new home is read as well, last, so its values override the others. This happens once: a
    // home set in that file is not followed further.
    const QString home_before = options().get_text(QStringLiteral("qmferrow_home"));
    for (const ConfigPath& file : config_paths().files)
        read(file);
    const QString home_after = options().get_text(QStringLiteral("qmferrow_home"));
    if (home_after != home_before)
        read({ QDir(home_after).filePath(QStringLiteral("config.ini")), ConfigTrust::Any });
    return result;
}

ParsedOptions CliHandler::parse_cli(QStringList argv)
{
    QStringList arguments;
    for (const QString& argument : argv) {
        // macOS may add such an argument, holding a process serial number, when it starts an
        // application; the parser would refuse it as an unknown option.
        if (argument.startsWith(QLatin1String("-psn_")))
            continue;
        // Kept away from the parser, which would take this argument for a command word as it does
        // not start with a dash. It is stored in the options instead; with several, each one sets
        // the option anew.
        if (argument.startsWith(QLatin1String("qmferrow://"))) {
            options().set(QStringLiteral("protocol_url"), argument, Setter::Cli);
            continue;
        }
        arguments << argument;
    }
    // Any bare word brings the commands in, even one that is just an option's value. With
    // "--timeout 45" they are added for nothing: parse() takes 45 as the value, no command is set,
    // and the result is "launch".
    const bool with_commands = std::any_of(arguments.begin(), arguments.end(),
        [](const QString& argument) { return !argument.startsWith(QLatin1Char('-')); });
    CliParser parser = make_cli_parser(with_commands);
    // The order matters: the parser is made first, then the sources are read and laid over its
    // defaults, and only then are the arguments parsed, so that they win over any configuration.
    // m_configured keeps the names for handle(), which must not apply those values again.
    const std::vector<std::pair<QString, Value>> configured = load_config();
    m_configured.clear();
    for (const auto& item : configured)
        m_configured.insert(item.first);
    parser.set_defaults(configured);
    return parser.parse(arguments);
}

void CliHandler::configure_logger(const QString& command, const ParsedOptions* parsed)
{
    // handle() calls this twice. Before parsing there are no parsed options, so the log goes below
    // the user's home with fixed levels; once the options are known it is set up again with the
    // folder, file and levels they ask for. An empty home or file name counts as not given.
    QString home = parsed && !parsed->text(QStringLiteral("qmferrow_home")).isEmpty()
        ? parsed->text(QStringLiteral("qmferrow_home"))
        : QDir(options().get_text(QStringLiteral("home")))
              .filePath(QStringLiteral(".quarmo-ferrow"));
    const QString logs = QDir(home).filePath(QStringLiteral("logs"));
    make_owner_only_folder(logs);
    ConfigureOptions settings;
    settings.command_name = command;
    settings.force_configure = true;
    const auto given_file
        = parsed ? parsed->optional_text(QStringLiteral("log_filename")) : std::nullopt;
    settings.log_filename = given_file && !given_file->isEmpty()
        ? *given_file
        : QDir(logs).filePath(QStringLiteral("qmferrow.log"));
    if (parsed) {
        settings.file_level = parsed->text(QStringLiteral("log_level_file"));
        settings.console_level = parsed->text(QStringLiteral("log_level_console"));
    } else {
        settings.file_level = QStringLiteral("DEBUG");
        settings.console_level = QStringLiteral("INFO");
    }
    configure(settings);
}

void CliHandler::install_fatal_trace_file()
{
    // The folder comes from the process-wide options, not from the parsed ones, so handle() may
    // call this only after it has applied the parsed options; otherwise the trace could end up in
    // another home than the one in use.
    const QString logs = QDir(options().get_text(QStringLiteral("qmferrow_home")))
                             .filePath(QStringLiteral("logs"));
    make_owner_only_folder(logs);
    const QString path = QDir(logs).filePath(QStringLiteral("segfault.log"));
    install_fatal_signal_trace(path);
    log->info("Enabled faulthandler in {}", u8(repr(path)));
}

std::unique_ptr<Manager> CliHandler::get_manager()
{
    try {
        return std::make_unique<Manager>(options().get_text(QStringLiteral("qmferrow_home")));
    } catch (const SystemExit& exit) {
        // An exit with code 0 would otherwise look like a normal end, so the reason is logged
        // before the exception goes on. Exits with another code, and other exceptions, pass
        // through without a message from here.
        if (exit.code() == 0)
            log->error("The manager database of {} could not be migrated: version {} is "
                       "recorded as broken and automatic update is off. Exiting.",
                u8(repr(options().get_text(QStringLiteral("qmferrow_home")))), u8(get_version()));
        throw;
    }
}

bool CliHandler::complete_configured_command(ParsedOptions& parsed)
{
    // True means that handle() may go on. There is nothing to complete when the command was typed,
    // since parse() has then filled in its options and checked its positional arguments, or when
    // no source named one.
    if (m_command_source.isEmpty() || parsed.given.contains(QStringLiteral("command")))
        return true;
    // The command came from a configuration source, so no command word chose
    // its arguments: its own options take their defaults, and its required
    // positional arguments must have come from the same sources.
    const CliParser parser = make_cli_parser(true);
    const CommandSpec* spec = parser.find_handler(parsed.command());
    // "launch" and "download_edit" have a handler but no specification, hence no arguments that
    // could be missing.
    if (!spec)
        return true;
    QStringList missing;
    for (const ArgumentSpec& argument : spec->arguments) {
        // A positional argument has no default to fall back on: a configuration that names
        // bind_root but sets no remote_root ends here with a message and exit code 1. Options take
        // their default only when no value is present, so a configured one is kept.
        if (argument.positional()) {
            if (parsed.text(argument.dest).isEmpty())
                missing << argument.dest;
        } else if (!parsed.has(argument.dest)) {
            parsed.values.insert(argument.dest, argument.default_value);
        }
    }
    if (missing.isEmpty())
        return true;
    const QString message
        = QStringLiteral("The command %1 chosen by the configuration (%2) lacks its "
                         "arguments: %3.")
              .arg(repr(spec->name), m_command_source, missing.join(QStringLiteral(", ")));
    // Told twice on purpose: in the log, and on stderr for whoever started the command.
    log->error("{}", u8(message));
    print_to(stderr, message + QLatin1Char('\n'));
    return false;
}

int CliHandler::handle(const QStringList& argv)
{
    // Set up before anything is parsed, so that messages from reading the configuration and the
    // arguments have a log to go to.
    configure_logger(QStringLiteral("early"), nullptr);

    ParsedOptions parsed = parse_cli(argv);
    // Only these two are normalized here; the "file" option is left to the handlers that use it.
    // engine_for_folder() compares folders as exact text, so it depends on this step. An empty
    // value is skipped and stays empty, which the code further on reads as "not given".
    for (const char* name : { "local_folder", "qmferrow_home" }) {
        const QString key = QString::fromLatin1(name);
        const QString value = parsed.text(key);
        if (!value.isEmpty())
            parsed.values.insert(key, normalize_and_expand_path(value));
    }
    // Accept a command word in a configuration source as well as a handler name.
    QString command = parsed.command();
    if (!find_handler(command)) {
        if (const CommandSpec* spec = make_cli_parser(true).find_command(command)) {
            command = spec->handler;
            parsed.values.insert(QStringLiteral("command"), command);
        }
    }
    const Handler handler = find_handler(command);
    if (!handler)
        throw RuntimeError(QStringLiteral("No handler implemented for command ") + command);

    // Comes after the command is settled, because the log settings carry its name, and before
    // anything worth logging is done with the options.
    configure_logger(command, &parsed);
    // Both parts can hold the password, and each has its own masking: mask_arguments() for the raw
    // arguments and ParsedOptions::repr() for the parsed ones. A new secret option has to be added
    // to both.
    log->info("Command line: argv={}, options={}",
        u8(repr(mask_arguments(argv).join(QLatin1Char(' ')))), u8(parsed.repr()));
    log->info("Running on version {}", u8(get_version()));
    if (!complete_configured_command(parsed))
        return 1;

    std::vector<std::pair<QString, Value>> items;
    for (auto it = parsed.values.constBegin(); it != parsed.values.constEnd(); ++it) {
        // A configuration source's value, which the command line did not
        // replace, was applied where it was read: once more, a refused one
        // would be told twice.
        if (m_configured.contains(it.key()) && !parsed.given.contains(it.key()))
            continue;
        items.emplace_back(it.key(), it.value());
    }
    // From here on the process-wide options are complete. The SSL check, the debug switch, the
    // trace file and the Manager below all read them, so none of these steps can move above this
    // line.
    options().update(items, Setter::Cli, Options::Source::lenient());
    log->info("Options in force: {}", u8(options().short_listing()));

    const bool ssl = QSslSocket::supportsSsl();
    log->info("SSL support: {}", ssl ? "true" : "false");
    if (!ssl) {
        // A packaged application on Windows or macOS is expected to bring its own SSL library, so
        // its absence is fatal there unless certificate checks were switched off. Elsewhere it is
        // only a warning.
        if (options().get_bool(QStringLiteral("is_frozen")) && (WINDOWS || MAC)
            && !options().get_bool(QStringLiteral("ssl_no_verify")))
            throw RuntimeError(QStringLiteral("No SSL support, packaging must have failed."));
        log->warn("No SSL support: secure connections are not possible");
    }

    if (options().get_bool(QStringLiteral("debug"))) {
        const long long limit = allow_core_dumps();
        // A negative limit stands for "unlimited" and is spelled out, so that no odd negative
        // number appears in the log.
        log->warn("--debug: core dumps are allowed (core size limit {}), they may hold "
                  "tokens and passwords in clear",
            limit < 0 ? std::string("unlimited") : std::to_string(limit));
    } else {
        log->info("Core dumps are off, the fatal-signal trace file serves instead (--debug "
                  "allows them)");
    }

    // "uninstall" gets neither a trace file nor a Manager, so its handler must not touch
    // m_manager. For the other commands both exist before the handler runs, the trace file first
    // so that it already covers opening the Manager.
    if (command != QLatin1String("uninstall")) {
        install_fatal_trace_file();
        m_manager = get_manager();
    }
    return run_handler(handler, parsed);
}

int CliHandler::run_handler(Handler handler, const ParsedOptions& parsed)
{
    static const QStringList on_accounts { QStringLiteral("bind_server"),
        QStringLiteral("unbind_server"), QStringLiteral("bind_root"),
        QStringLiteral("unbind_root") };
    const QString command = parsed.command();
    // Only the four commands that work on accounts get their failures explained in plain words.
    // For the others an exception leaves this function untouched.
    if (!on_accounts.contains(command))
        return (this->*handler)(parsed);
    const CliParser parser = make_cli_parser(true);
    const CommandSpec* spec = parser.find_handler(command);
    // Starts with what the arguments say; the handlers refine it while they run. bind_server()
    // sets the folder it really uses and the root commands set the server address, so that a
    // failure is described with those values. The typed command word is preferred over the handler
    // name, as that is what the user knows.
    m_context = CommandContext { spec ? spec->name : command,
        parsed.text(QStringLiteral("username")), parsed.text(QStringLiteral("quarmo_url")),
        parsed.text(QStringLiteral("local_folder")), parsed.text(QStringLiteral("remote_root")) };
    try {
        return (this->*handler)(parsed);
    } catch (const SystemExit&) {
        throw;
    } catch (const std::exception&) {
        // describe_mistake() decides whether the failure is one the user can mend. If so, it is
        // told and the command ends with 1; if not, the bare throw passes the original exception
        // on with its type intact.
        const std::optional<QString> mistake
            = describe_mistake(std::current_exception(), m_context);
        if (!mistake)
            throw;
        tell_mistake(m_context.command, *mistake);
        return 1;
    }
}

// ----------------------------------------------------------------- handlers

Engine* CliHandler::engine_for_folder(const QString& folder) const
{
    // Null is an expected answer here: callers return exit code 1 for it and print nothing
    // themselves, since an unknown folder is logged below.
    if (!m_manager)
        return nullptr;
    // A copy: a handler may unbind the account it found.
    std::vector<Engine*> engines;
    for (const auto& [uid, engine] : m_manager->engines())
        engines.push_back(engine.get());
    // The texts have to be equal character by character; there is no further normalizing, so the
    // folder must already have the form that handle() gives it.
    for (Engine* engine : engines)
        if (engine->local_folder() == folder)
            return engine;
    log->warn("No engine registered for local folder {}", u8(repr(folder)));
    return nullptr;
}

int CliHandler::bind_server(const ParsedOptions& parsed)
{
    QString folder = parsed.text(QStringLiteral("local_folder"));
    if (folder.isEmpty())
        folder = get_default_local_folder();
    // Set before the check below, so that a refusal of the folder is explained with the folder
    // really meant, also when it is the default one.
    m_context.local_folder = folder;
    check_local_folder_choice(folder);
    const QString username = parsed.text(QStringLiteral("username"));
    const QString url = parsed.text(QStringLiteral("quarmo_url"));
    // Not given: asked for, so that it never shows among the process's arguments.
    const std::optional<QString> given = parsed.optional_text(QStringLiteral("password"));
    const QString password = given
        ? *given
        : read_password(QStringLiteral("Password of %1 on %2: ").arg(repr(username), url));
    // An empty password means binding without verifying the account. Commands that need the
    // server, such as bind-root, later refuse such an account in verified_remote().
    const bool check_credentials = !password.isEmpty();

    // What a failed binding made of the folder goes again; what was there stays.
    QString first_made;
    // Walks up to the nearest folder that exists and remembers the topmost missing one. For
    // "/a/b/c" with only "/a" present, first_made goes from "/a/b/c" to "/a/b". It stays empty
    // when the folder is already there. At the root the parent equals the path itself, which ends
    // the loop even if nothing exists.
    for (QString path = QDir::cleanPath(folder); !QFileInfo::exists(path);) {
        first_made = path;
        const QString parent = QFileInfo(path).path();
        if (parent == path)
            break;
        path = parent;
    }
    // Everything is caught, whatever its type, because the clean-up is due after any failure; the
    // exception then goes on to run_handler(), which explains it.
    try {
        m_manager->bind_server(folder, url, username, password, std::nullopt, std::nullopt,
            /*start_engine=*/false, check_credentials);
    } catch (...) {
        if (!first_made.isEmpty())
            remove_made_folders(folder, first_made);
        throw;
    }
    return 0;
}

void CliHandler::remove_made_folders(const QString& folder, const QString& first_made)
{
    // Only empty folders: anything inside was put there by someone else meanwhile.
    for (QString path = QDir::cleanPath(folder);; path = QFileInfo(path).path()) {
        // Goes from the bound folder upwards: with "/a/b/c" and first_made "/a/b", first "c" and
        // then "b" is removed, and "/a" is not touched. A folder that does not exist is passed
        // over, as the binding may have failed before making it. first_made has to be the folder
        // itself or one above it, since reaching it is what ends the walk.
        if (QFileInfo::exists(path)) {
            // rmdir() refuses a folder that is not empty. The walk ends there, as every folder
            // further up still contains this one.
            if (!QDir().rmdir(path)) {
                log->warn("Cannot remove the folder {} that the binding made", u8(repr(path)));
                return;
            }
        }
        if (path == first_made)
            return;
    }
}

int CliHandler::unbind_server(const ParsedOptions& parsed)
{
    Engine* engine = engine_for_folder(parsed.text(QStringLiteral("local_folder")));
    if (!engine)
        return 1;
    m_manager->unbind_engine(engine->uid());
    return 0;
}

Remote& CliHandler::verified_remote(Engine& engine)
{
    // An account without a server client can still be found by its folder, so this is checked
    // before each use. The exception type is one that run_handler() can hand to
    // describe_mistake(), and the text tells the user how to get out of the situation.
    Remote* remote = engine.remote();
    if (!remote)
        throw UserMistake(QStringLiteral("the account of %1 has no verified credentials (it was "
                                         "bound without a password): unbind it with "
                                         "unbind-server, then bind it again with its password")
                              .arg(repr(engine.local_folder())));
    return *remote;
}

int CliHandler::bind_root(const ParsedOptions& parsed)
{
    Engine* engine = engine_for_folder(parsed.text(QStringLiteral("local_folder")));
    if (!engine)
        return 1;
    // Recorded before the server is called, because this command's arguments hold no address and a
    // failure message could not name the server otherwise.
    m_context.server_url = engine->server_url();
    verified_remote(*engine).register_as_root(parsed.text(QStringLiteral("remote_root")));
    return 0;
}

int CliHandler::unbind_root(const ParsedOptions& parsed)
{
    Engine* engine = engine_for_folder(parsed.text(QStringLiteral("local_folder")));
    if (!engine)
        return 1;
    // As in bind_root(), set ahead of the call so that a failure can name the server.
    m_context.server_url = engine->server_url();
    verified_remote(*engine).unregister_as_root(parsed.text(QStringLiteral("remote_root")));
    return 0;
}

int CliHandler::uninstall(const ParsedOptions& parsed)
{
    Q_UNUSED(parsed)
    // Runs before any manager: a short-lived integration undoes what a
    // packaged build registered (nothing in a development run).
    AbstractOSIntegration::get()->uninstall();
    return 0;
}

int CliHandler::console(const ParsedOptions& parsed)
{
    if (parsed.flag(QStringLiteral("debug_pydev")))
        log->info("--debug-pydev: no remote debugging server in this build, attach a debugger "
                  "to process {} instead",
            QCoreApplication::applicationPid());
    return launch(parsed, true);
}

int CliHandler::clean_folder(const ParsedOptions& parsed)
{
    const QString folder = parsed.text(QStringLiteral("local_folder"));
    // Also reached when the option was left out, as a null value reads as empty text. The test
    // keeps an empty path from reaching the local client.
    if (folder.isEmpty()) {
        print_to(stdout, QStringLiteral("A folder must be specified\n"));
        return 1;
    }
    get_local_client(folder)->clean_xattr_root();
    return 0;
}

int CliHandler::ctx_access_online(const ParsedOptions& parsed)
{
    // handle() does not normalize this option, so each handler for the context menu does it before
    // passing the path on.
    m_manager->ctx_access_online(normalized_path(parsed.text(QStringLiteral("file"))));
    return 0;
}

int CliHandler::ctx_copy_share_link(const ParsedOptions& parsed)
{
    m_manager->ctx_copy_share_link(normalized_path(parsed.text(QStringLiteral("file"))));
    return 0;
}

int CliHandler::ctx_edit_metadata(const ParsedOptions& parsed)
{
    m_manager->ctx_edit_metadata(normalized_path(parsed.text(QStringLiteral("file"))));
    return 0;
}

int CliHandler::ctx_direct_transfer(const ParsedOptions& parsed)
{
    // Absolute here: the running instance that may receive it has another
    // working folder. Encoded, so that "+" and "%" in a name come back as
    // they are from the application's decoding.
    const QString path = normalized_path(parsed.text(QStringLiteral("file")));
    // The slash is left out of the encoding so that the path keeps its shape: "/tmp/a+b 50%.txt"
    // becomes "/tmp/a%2Bb%2050%25.txt". The option has to be set before launch(), which is given
    // only the parsed options and not this address.
    options().set(QStringLiteral("protocol_url"),
        QStringLiteral("qmferrow://direct-transfer/")
            + QString::fromLatin1(QUrl::toPercentEncoding(path, "/")),
        Setter::Manual);
    launch(parsed, false);
    return 0;
}

int CliHandler::download_edit(const ParsedOptions& parsed)
{
    // The result of launch() is dropped here as in ctx_direct_transfer(), so the exit code is 0
    // unless an exception is thrown.
    launch(parsed, false);
    return 0;
}

} // namespace qferrow
