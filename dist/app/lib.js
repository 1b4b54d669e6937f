// The one place that names the UI libraries, so pages import plain names.
import { h, render } from 'preact';
import { useState, useEffect, useLayoutEffect, useRef, useCallback, useMemo, useErrorBoundary } from 'preact/hooks';
import htm from 'htm';

export const html = htm.bind(h);
export { render, useState, useEffect, useLayoutEffect, useRef, useCallback, useMemo, useErrorBoundary };
