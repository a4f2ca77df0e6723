// The command line: the parser of `qferrow [command]` with its common options
// and commands, the configuration sources merged into the options table
// (the registry, then config.ini beside the executable, in the home folder and
// in the working folder), and CliHandler, which logs, builds the manager and
// runs the handler of the chosen command. Its result is the exit code.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include "qferrow/cli_mistakes.h"
#include "qferrow/value.h"

class QCoreApplication;

namespace qferrow {

class Manager;

// What the parser made of the arguments: every argument's value by its
// destination name ("qmferrow_home", "local_folder"), with the configuration
// values that became defaults. "command" holds the handler name.
class ParsedOptions
{
public:
    QMap<QString, Value> values;
    // The names given on the command line itself (not defaults).
    QSet<QString> given;

    bool has(const QString& name) const { return values.contains(name); }
    Value get(const QString& name) const { return values.value(name); }
    // "" for a missing or null value.
    QString text(const QString& name) const;
    std::optional<QString> optional_text(const QString& name) const;
    bool flag(const QString& name) const;
    // The handler to run; "launch" when none was chosen.
    QString command() const;
    // "Namespace(name=value, ...)" in name order, the password masked.
    QString repr() const;
};

struct ArgumentSpec
{
    enum class Kind { Text, Integer, Flag, Choice, Version };

    QString flag; // "--delay"; a name without dashes is positional
    QString short_flag; // "-v"
    QString dest; // "delay"
    Kind kind = Kind::Text;
    Value default_value;
    QStringList choices;
    QString help;

    bool positional() const { return !flag.startsWith(QLatin1Char('-')); }
};

struct CommandSpec
{
    QString name; // "bind-server"
    QString handler; // "bind_server"
    QString help;
    QVector<ArgumentSpec> arguments;
};

// A small argument parser with sub-commands that share one set of common
// options. Help and version print to standard output and raise SystemExit(0);
// a usage error prints the usage and the error to standard error and raises
// SystemExit(2).
class CliParser
{
public:
    CliParser(const QString& prog, const QString& usage, const QString& description);

    void add_common(const ArgumentSpec& argument);
    void add_command(const CommandSpec& command);
    // Each value becomes the default of the common option of that name; the
    // other names are kept as values of their own (`command`, `log_filename`).
    void set_defaults(const std::vector<std::pair<QString, Value>>& defaults);

    ParsedOptions parse(const QStringList& arguments) const;

    QString format_usage(const CommandSpec* command = nullptr) const;
    QString format_help(const CommandSpec* command = nullptr) const;
    const CommandSpec* find_command(const QString& name) const;
    const CommandSpec* find_handler(const QString& handler) const;
    const QVector<CommandSpec>& commands() const { return m_commands; }

private:
    [[noreturn]] void error(const QString& message, const CommandSpec* command) const;
    const ArgumentSpec* find_option(const QString& flag, const CommandSpec* command) const;

    QString m_prog;
    QString m_usage;
    QString m_description;
    QVector<ArgumentSpec> m_common;
    QVector<CommandSpec> m_commands;
    std::vector<std::pair<QString, Value>> m_extra_defaults;
};

// One value read from a configuration source, and where it came from.
struct ConfigValue
{
    QString name;
    Value value;
    QString source; // "From '<file>', section [<section>]." or "From 'the Registry'."
};

class CliHandler
{
public:
    // Builds the GUI application on the manager (set by the executable, which
    // links the user interface); without one, the launch runs in console mode.
    using ApplicationFactory = std::function<std::unique_ptr<QCoreApplication>(Manager&)>;

    CliHandler();
    ~CliHandler();
    CliHandler(const CliHandler&) = delete;
    CliHandler& operator=(const CliHandler&) = delete;

    // The arguments without the program name → the exit code. Raises what
    // the start script turns into the fatal-error screen (SystemExit included).
    int handle(const QStringList& argv);

    ParsedOptions parse_cli(QStringList argv);
    // Every value read from the configuration sources, keyed by normalised name,
    // later sources overriding earlier ones (also applied to the options table).
    std::vector<std::pair<QString, Value>> load_config();
    CliParser make_cli_parser(bool add_subparsers = true) const;
    static QString get_version();
    std::unique_ptr<Manager> get_manager();

    Manager* manager() const { return m_manager.get(); }
    void set_gui_factory(ApplicationFactory factory) { m_gui_factory = std::move(factory); }

    // ----- handlers: parsed options → exit code
    int launch(const ParsedOptions& options, bool console = false);
    int bind_server(const ParsedOptions& options);
    int unbind_server(const ParsedOptions& options);
    int bind_root(const ParsedOptions& options);
    int unbind_root(const ParsedOptions& options);
    int uninstall(const ParsedOptions& options);
    int console(const ParsedOptions& options);
    int clean_folder(const ParsedOptions& options);
    int ctx_access_online(const ParsedOptions& options);
    int ctx_copy_share_link(const ParsedOptions& options);
    int ctx_edit_metadata(const ParsedOptions& options);
    int ctx_direct_transfer(const ParsedOptions& options);
    int download_edit(const ParsedOptions& options);

    // The handler names, in the table's order.
    static QStringList handler_names();

private:
    using Handler = int (CliHandler::*)(const ParsedOptions&);
    int launch_application(const ParsedOptions& options) { return launch(options, false); }
    static Handler find_handler(const QString& name);
    // Runs the handler; an ordinary mistake of the user's in a command on
    // the accounts ends it with 1 and one line saying what to do.
    int run_handler(Handler handler, const ParsedOptions& options);
    // After a failed binding: the folders from `folder` up to `first_made`,
    // which the command made, when they are empty.
    void remove_made_folders(const QString& folder, const QString& first_made);

    std::unique_ptr<QCoreApplication> get_application(bool console);
    void configure_logger(const QString& command, const ParsedOptions* options);
    void install_fatal_trace_file();
    // A command that a configuration source chose gets the defaults of its
    // own arguments; false (after a clear message) when a required one lacks.
    bool complete_configured_command(ParsedOptions& options);
    class Engine* engine_for_folder(const QString& folder) const;
    // The server client of an account; UserMistake when it has no verified credentials.
    static class Remote& verified_remote(class Engine& engine);

    std::unique_ptr<Manager> m_manager;
    ApplicationFactory m_gui_factory;
    QString m_command_source; // where `command` came from, when a source set it
    QSet<QString> m_configured; // the names the configuration sources gave values
    int m_retries = 0;
    CommandContext m_context; // of the running command on the accounts
};

// How the password and other secrets appear in the logged argument list.
QStringList mask_arguments(const QStringList& argv);

} // namespace qferrow
