// A button that looks disabled when it is (the dark palette alone does not
// show it).
import QtQuick 2.6
import QtQuick.Controls 2.5

Button {
    opacity: enabled ? 1.0 : 0.4
}
