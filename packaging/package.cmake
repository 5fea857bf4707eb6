# A runnable packaged copy: cmake --install BUILD --prefix DIR
install(TARGETS quillmer RUNTIME DESTINATION .)
install(DIRECTORY templates DESTINATION .)
install(DIRECTORY static DESTINATION .)
install(FILES Quillmer_icon.ico DESTINATION .)
