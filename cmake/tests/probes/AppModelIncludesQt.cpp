// Draws from the application's pure model.
#include <QWidget>
