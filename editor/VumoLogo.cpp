/*
 * Holds the logo as SVG markup in a zero-terminated char array, with its length in a separate
 * constant, so the editor can parse it straight from memory.
 */
#include "VumoLogo.h"

// A clipped plateau with its restored peak in the accent colour, then the wordmark.
const char logoSvg[] =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="640" height="100" viewBox="18 11 606 96" fill="none">
<g transform="translate(22 18) scale(2.4)">
<polyline points="1,23 12,9 24,9 40,33" stroke="#F2F1EC" stroke-width="3" stroke-linecap="round" stroke-linejoin="round" fill="none"/>
<polyline points="12,9 18,1.5 24,9" stroke="#E8A33D" stroke-width="3" stroke-linecap="round" stroke-linejoin="round" fill="none"/>
</g>
<g transform="translate(172 31)">
<path d="M0 0H12L22 40L32 0H44L29 56H15ZM53 0H64V34Q64 45 73 45Q82 45 82 34V0H93V34Q93 56 73 56Q53 56 53 34ZM102 0H114L127 26L140 0H152V56H141V20L130 42H124L113 20V56H102ZM183 0Q205 0 205 28Q205 56 183 56Q161 56 161 28Q161 0 183 0ZM183 11Q172 11 172 28Q172 45 183 45Q194 45 194 28Q194 11 183 11Z" fill="#F2F1EC"/>
<path d="M244 0H260L275 56H263L260 45H244L241 56H229ZM252 13L246 35H258ZM284 0H295V34Q295 45 304 45Q313 45 313 34V0H324V34Q324 56 304 56Q284 56 284 34ZM333 0H353Q375 0 375 28Q375 56 353 56H333ZM344 11V45H353Q364 45 364 28Q364 11 353 11ZM384 0H395V56H384ZM426 0Q448 0 448 28Q448 56 426 56Q404 56 404 28Q404 0 426 0ZM426 11Q415 11 415 28Q415 45 426 45Q437 45 437 28Q437 11 426 11Z" fill="#8E8D88"/>
</g>
</svg>)svg";

// sizeof sees the array's full size only in this file. Other files see an extern array of unknown
// size, so they read the length from here. The minus one drops the zero that the string literal
// appends.
const std::size_t logoSvgBytes = sizeof(logoSvg) - 1;
