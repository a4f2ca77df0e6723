// The Features section: one switch per feature the user may change, in the
// order of the bridge's list. A switch follows its feature model, so a change
// made by the server or a file shows here too.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "components"

SettingsSection {
    id: features
    title: qsTr("SECTION_FEATURES") + tl.tr
    description: qsTr("FEATURES_DESCRIPTION").arg(APP_NAME) + tl.tr

    // The features with a switch; the others (S3) are the server's to choose.
    readonly property var models: ({
        "auto_update": feat_auto_update,
        "synchronization": feat_synchronization,
        "direct_edit": feat_direct_edit,
        "direct_transfer": feat_direct_transfer,
        "document_type_selection": feat_document_type_selection,
        "tasks_management": feat_tasks_management
    })
    readonly property var shown: api.get_features_list().filter(function(entry) {
        return models[entry[1]] !== undefined
    })

    // The key saying why automatic updates do not apply, empty where they do.
    function updateReasonKey(reason) {
        return { "not_packaged": "FEATURE_AUTO_UPDATE_NOT_PACKAGED",
                 "no_appimage": "FEATURE_AUTO_UPDATE_NO_APPIMAGE" }[reason] || ""
    }

    Repeater {
        model: features.shown

        delegate: RowLayout {
            id: row
            readonly property string name: modelData[1]
            readonly property var feature: features.models[name]
            readonly property bool beta: beta_features.indexOf(name) >= 0
            // A switch that can change nothing in this build says so, locked:
            // automatic updates need a packaged build (an AppImage on Linux).
            readonly property string notApplicable: name === "auto_update"
                ? features.updateReasonKey(api.get_update_check_state()) : ""
            readonly property bool locked: disabled_features.indexOf(name) >= 0
                                           || notApplicable !== ""

            objectName: "featureRow_" + name
            Layout.fillWidth: true
            spacing: Style.spacing

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2

                RowLayout {
                    spacing: Style.spacing
                    Text {
                        text: qsTr(modelData[2]) + tl.tr
                        color: row.locked ? disabledText : primaryText
                        font.pointSize: Style.fontSize
                        font.bold: true
                    }
                    Rectangle {
                        visible: row.beta
                        radius: Style.radius
                        color: uiBackground
                        border.color: warningContent
                        implicitWidth: betaText.implicitWidth + 8
                        implicitHeight: betaText.implicitHeight + 2
                        Text {
                            id: betaText
                            anchors.centerIn: parent
                            text: qsTr("BETA") + tl.tr
                            color: primaryText
                            font.pointSize: Style.smallFontSize * 0.9
                        }
                    }
                }
                Text {
                    objectName: "featureDetail_" + row.name
                    Layout.fillWidth: true
                    text: {
                        // Automatic updates switched off say what that does.
                        var key = row.notApplicable
                            || (row.name === "auto_update" && !row.feature.enabled
                                ? "UPDATE_STATUS_SWITCHED_OFF" : modelData[2] + "_DETAIL")
                        var detail = qsTr(key) + tl.tr
                        return detail.indexOf("%1") >= 0 ? detail.arg(APP_NAME) : detail
                    }
                    color: secondaryText
                    font.pointSize: Style.smallFontSize
                    wrapMode: Text.WordWrap
                }
            }

            ToggleSwitch {
                id: toggle
                objectName: "feature_" + row.name
                enabled: !row.locked
                checked: row.feature.enabled
                Accessible.name: qsTr(modelData[2]) + tl.tr
                onToggled: {
                    manager.set_feature_state(row.name, checked)
                    // The model says what is in force (a higher setter may keep the old value).
                    checked = Qt.binding(function() { return row.feature.enabled })
                }
            }
        }
    }
}
