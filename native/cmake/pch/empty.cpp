// Only here so that the object library builds its precompiled header.
