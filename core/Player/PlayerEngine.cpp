#include "Player/PlayerEngine.h"

#include "moc_PlayerEngine.cpp"
