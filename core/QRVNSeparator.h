#pragma once
// The one-point rule between the parts of panels and windows, in the palette's third
// surface colour.

class QWidget;

QWidget *qrvnSeparator(QWidget *parent = nullptr);
