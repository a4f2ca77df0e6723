// The small modal dialog of the Direct Transfer dialog that creates a folder
// on the server inside the chosen destination, through the engine's Direct
// Transfer planning, and then makes it the destination.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QRegularExpressionValidator;

namespace qferrow::gui {

class FoldersDialog;

// Names made of one or more characters, none of / : \ | * > < ? or ".
QRegularExpressionValidator* regexp_validator(QObject* parent = nullptr);

class NewFolderDialog : public QDialog
{
    Q_OBJECT

public:
    static constexpr int MAX_NAME_LENGTH = 64;

    explicit NewFolderDialog(FoldersDialog* folder_dialog);
    ~NewFolderDialog() override;

    const QStringList& facet_list() const { return m_facet_list; }
    QLineEdit* new_folder_name() const { return m_new_folder_name; }
    QComboBox* cb() const { return m_cb; }
    QPushButton* create_button() const { return m_create_button; }
    QPushButton* close_button() const { return m_close_button; }
    const QString& created_remote_path() const { return m_created_remote_path; }
    QFrame* folder_creation_frame() const { return m_folder_creation_frame; }
    QFrame* operation_result_frame() const { return m_operation_result_frame; }
    QLabel* operation_result_status() const { return m_operation_result_status; }
    QLabel* operation_result_message() const { return m_operation_result_message; }
    // A request was sent and the engine has not answered yet.
    bool pending() const { return m_pending; }

public Q_SLOTS:
    void accept() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void on_success(const QString& path);
    void on_error();
    void show_result(const char* message, const char* status);
    // Opens the destination down to the new folder, then closes.
    void finish();

    QPointer<FoldersDialog> m_folder_dialog;
    QStringList m_facet_list;
    QLineEdit* m_new_folder_name = nullptr;
    QComboBox* m_cb = nullptr;
    QPushButton* m_create_button = nullptr;
    QPushButton* m_close_button = nullptr;
    QString m_created_remote_path;
    QFrame* m_folder_creation_frame = nullptr;
    QFrame* m_operation_result_frame = nullptr;
    QLabel* m_operation_result_status = nullptr;
    QLabel* m_operation_result_message = nullptr;
    bool m_pending = false;
    bool m_finishing = false;
};

} // namespace qferrow::gui
