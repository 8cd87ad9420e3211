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

add_library(TarnwickSystemSections STATIC
  MenuBar/Sections/KeepAwakeSectionView.cpp
  MenuBar/Sections/PhoneSectionView.cpp
  MenuBar/Sections/SoundSectionView.cpp
  MenuBar/Sections/SystemSections.cpp
  MenuBar/Sections/SystemSymbols.cpp
)
set_target_properties(TarnwickSystemSections PROPERTIES AUTOMOC ON)
target_link_libraries(TarnwickSystemSections PUBLIC TarnwickSystemSectionsModel TarnwickApp Qt6::Widgets)
# The composition root registers them with the panel.
target_link_libraries(TarnwickStartup PUBLIC TarnwickSystemSections)
tarnwick_add_test(system_sections_view_tests
  SOURCES
    tests/ShellTestMain.cpp
    tests/SystemSectionsViewTests.cpp
    tests/LeakSuppressions.cpp
  LIBS TarnwickSystemSections Qt6::Test)
if(TARGET system_sections_view_tests)
  target_compile_definitions(system_sections_view_tests PRIVATE TARNWICK_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
endif()
