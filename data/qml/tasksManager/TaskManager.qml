// The review tasks of one account: the user's own, then other people's. The
// application chooses the account with setEngine and shows or hides the
// "refresh" bar through its height; the review-task worker shows it when the
// server's list changed.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../components"

Rectangle {
    id: taskManager
    objectName: "taskManager"

    signal setEngine(string uid)
    // Always 0: the one section of the window.
    signal setSection(int index)

    // The account shown.
    property string engineUid: ""
    property int ownCount: 0
    property int otherCount: 0

    color: lightTheme

    // Reads the account's list from the server again; hides the refresh bar.
    function load(changed) {
        if (engineUid === "")
            return
        tasks_model.loadList(api.get_Tasks_list(engineUid, changed, true), api.get_username(engineUid))
        ownCount = tasks_model.self_model.rowCount()
        otherCount = tasks_model.model.rowCount()
    }

    // Another account than the one shown: the list the worker compares with
    // is that account's until the worker has seen the new one.
    onSetEngine: {
        var changed = engineUid !== "" && uid !== engineUid
        engineUid = uid
        load(changed)
    }

    // One task: what to do, on which document, when, and the way to its page.
    component TaskRow: Rectangle {
        id: row
        property string details: ""
        property string taskId: ""
        readonly property string due: api.get_text(details, "due")

        width: parent ? parent.width : 0
        implicitHeight: content.implicitHeight + 2 * Style.spacing
        radius: Style.radius
        color: uiBackground

        RowLayout {
            id: content
            anchors.fill: parent
            anchors.margins: Style.spacing
            spacing: Style.spacing

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    Layout.fillWidth: true
                    text: api.get_text(row.details, "name")
                    color: primaryText
                    font.pointSize: Style.fontSize
                    font.bold: true
                    elide: Text.ElideRight
                }
                Text {
                    Layout.fillWidth: true
                    text: api.get_text(row.details, "wf_name")
                    color: primaryText
                    font.pointSize: Style.smallFontSize
                    elide: Text.ElideRight
                }
                Text {
                    Layout.fillWidth: true
                    text: api.get_text(row.details, "model") + "  ·  " + row.due
                    color: api.text_red(row.due) ? errorContent : secondaryText
                    font.pointSize: Style.smallFontSize
                    elide: Text.ElideRight
                }
            }
            SecondaryButton {
                text: qsTr("OPEN_TASK") + tl.tr
                onClicked: api.on_clicked_open_task(taskManager.engineUid, row.taskId)
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        WindowHeader {
            title: qsTr("TASKS") + tl.tr
            subtitle: qsTr("TASKS_DESCRIPTION") + tl.tr
        }

        // Hidden (height 0) until the application offers a refresh.
        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: refresh.height
            visible: refresh.height > 0

            Rectangle {
                id: refresh
                objectName: "refresh"
                width: parent.width
                height: 0
                clip: true
                color: refreshBackground

                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: Style.margin
                    anchors.rightMargin: Style.margin
                    Text {
                        Layout.fillWidth: true
                        text: qsTr("TASKS_CHANGED") + tl.tr
                        color: primaryText
                        font.pointSize: Style.smallFontSize
                        elide: Text.ElideRight
                    }
                    Text {
                        objectName: "refreshLink"
                        text: qsTr("REFRESH") + tl.tr
                        color: interactiveLink
                        font.pointSize: Style.smallFontSize
                        font.underline: true
                        MouseArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: taskManager.load(false)
                        }
                    }
                }
            }
        }

        Flickable {
            id: lists
            objectName: "taskLists"
            visible: taskManager.ownCount + taskManager.otherCount > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: Style.margin
            contentHeight: column.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: column
                width: lists.width
                spacing: Style.spacing

                SectionTitle {
                    visible: taskManager.ownCount > 0
                    text: qsTr("MY_TASKS").arg(taskManager.ownCount) + tl.tr
                }
                Column {
                    Layout.fillWidth: true
                    spacing: Style.spacing
                    Repeater {
                        objectName: "ownTasks"
                        model: tasks_model.self_model
                        delegate: TaskRow {
                            details: model.task.self_task_details
                            taskId: model.task.task_ids
                        }
                    }
                }
                SectionTitle {
                    visible: taskManager.otherCount > 0
                    Layout.topMargin: taskManager.ownCount > 0 ? Style.spacing : 0
                    text: qsTr("OTHER_TASKS").arg(taskManager.otherCount) + tl.tr
                }
                Column {
                    Layout.fillWidth: true
                    spacing: Style.spacing
                    Repeater {
                        objectName: "otherTasks"
                        model: tasks_model.model
                        delegate: TaskRow {
                            details: model.task.task_details
                            taskId: model.task.task_ids
                        }
                    }
                }
            }
        }

        Item {
            visible: !lists.visible
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: Style.margin
            EmptyState {
                anchors.centerIn: parent
                width: parent.width
                text: qsTr("NO_TASKS") + tl.tr
                detail: qsTr("NO_TASKS_DETAIL") + tl.tr
            }
        }
    }
}
