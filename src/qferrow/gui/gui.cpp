// Desktop user interface: the Qt Quick application, tray, bridge and models.
