# The campaign page: page/campaign.html with its style and script put in, so that
# campaign.html needs nothing but itself. The writer puts the campaign's data in place of
# @CAMPAIGN-DATA@.   cmake -DPAGE_DIR=... -DOUTPUT=... -P build-page.cmake
file(READ ${PAGE_DIR}/campaign.html page)
file(READ ${PAGE_DIR}/campaign.css style)
file(READ ${PAGE_DIR}/campaign.js script)
string(FIND "${script}" "</script" closes)
if(NOT closes EQUAL -1)
  message(FATAL_ERROR "campaign.js must not hold </script")
endif()
string(REPLACE "<!--@STYLE@-->" "<style>\n${style}</style>" page "${page}")
string(REPLACE "<!--@SCRIPT@-->" "<script>\n${script}</script>" page "${page}")
file(WRITE ${OUTPUT} "${page}")
