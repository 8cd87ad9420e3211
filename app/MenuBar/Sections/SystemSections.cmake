# The panel's keep-awake, sound, display and phone sections: their pure
# presenters (no Qt) and, built on the panel's controls, their widgets.
add_library(TarnwickSystemSectionsModel STATIC
  MenuBar/Sections/KeepAwakePresenter.cpp
  MenuBar/Sections/PhonePresenter.cpp
  MenuBar/Sections/SoundPresenter.cpp
)
target_link_libraries(TarnwickSystemSectionsModel PUBLIC TarnwickPanelModel TarnwickKit)
tarnwick_pure_target(TarnwickSystemSectionsModel)
tarnwick_add_test(system_sections_model_tests
  SOURCES tests/SystemSectionsModelTests.cpp
  LIBS TarnwickSystemSectionsModel)
