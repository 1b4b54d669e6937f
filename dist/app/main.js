import { html, render, useEffect, useErrorBoundary, useState } from './lib.js';
import { get, onUnauthorized, token } from './api.js';
import { applyLanguage, cachedPreference, t } from './i18n.js';
import { linkClick, navigate, safeNext, useLocation } from './router.js';
import { ErrorBox, Loading } from './components/ui.js';
import { SignIn, SignInComplete } from './pages/sign_in.js';
import { Dashboard } from './pages/dashboard.js';
import { Setup } from './pages/setup.js';
import { Subscriptions } from './pages/subscriptions.js';
import { VirtualModels } from './pages/virtual_models.js';
import { Logs } from './pages/logs.js';
import { Settings } from './pages/settings.js';

const pages = [
  { path: '/', key: 'nav.dashboard', Page: Dashboard },
  { path: '/subscriptions', key: 'nav.subscriptions', Page: Subscriptions },
  { path: '/virtual-models', key: 'nav.virtual_models', Page: VirtualModels },
  { path: '/logs', key: 'nav.logs', Page: Logs },
  { path: '/settings', key: 'nav.settings', Page: Settings },
  { path: '/setup', key: 'nav.setup', Page: Setup },
];

applyLanguage(cachedPreference());

function Nav({ path, onSignOut }) {
  return html`<header class="top">
    <a class="brand" href="/" onClick=${linkClick}><img src="/app/icon.svg" alt="" width="24" height="24" />tessary</a>
    <nav aria-label=${t('nav.label')}>
      <ul>
        ${pages.map((p) => html`<li><a href=${p.path} onClick=${linkClick} aria-current=${p.path === path ? 'page' : undefined}>${t(p.key)}</a></li>`)}
      </ul>
    </nav>
    <button type="button" class="link" onClick=${onSignOut}>${t('nav.sign_out')}</button>
  </header>`;
}

// A fault in a page shows its message where the page was, not a blank screen.
function Guarded({ children }) {
  const [error, reset] = useErrorBoundary();
  if (!error) return children;
  return html`<${ErrorBox} error=${error} /><button type="button" onClick=${reset}>${t('common.retry')}</button>`;
}

function App() {
  const where = useLocation();
  // A token kept from earlier in this browser session is trusted at once, so
  // the page's own requests need not wait for the session check; if it has
  // gone stale, the first 401 (or the check) returns to sign-in.
  const [session, setSession] = useState(() => (token.get() ? { authenticated: true, mode: 'token' } : null));
  const [, setLanguage] = useState(null);

  const changeLanguage = (preferred) => setLanguage(applyLanguage(preferred));
  // The settings carry the operator's language.
  const loadLanguage = async () => {
    try {
      changeLanguage((await get('/api/settings')).preferred_language);
    } catch { /* keep the browser's language */ }
  };
  const signedIn = (info) => {
    setSession(info);
    loadLanguage();
  };

  useEffect(() => {
    onUnauthorized(() => {
      token.clear();
      setSession({ authenticated: false });
      if (location.pathname !== '/sign-in') navigate(`/sign-in?next=${encodeURIComponent(location.pathname + location.search)}`, { replace: true });
    });
    const trusted = token.get();
    if (trusted) loadLanguage();
    get('/api/session').then(
      (info) => {
        // The token trusted at start is stale; one stored since is not ours to drop.
        if (!info.authenticated && trusted && token.get() === trusted) token.clear();
        setSession(info);
        if (info.authenticated && !trusted) loadLanguage();
      },
      () => setSession({ authenticated: false }),
    );
  }, []);

  const authenticated = Boolean(session && session.authenticated);
  const next = safeNext(where.path === '/sign-in' ? new URLSearchParams(where.search).get('next') : where.path + where.search);
  // Signed in on the sign-in page: go where the sign-in was asked for.
  useEffect(() => {
    if (authenticated && where.path === '/sign-in') navigate(next, { replace: true });
  }, [authenticated, where.path]);

  if (where.path === '/auth/lazycat/complete') return html`<${SignInComplete} onSignedIn=${signedIn} />`;
  if (!session) return html`<main class="narrow"><${Loading} /></main>`;
  if (!authenticated) return html`<${SignIn} next=${next} onSignedIn=${signedIn} />`;
  if (where.path === '/sign-in') return null;

  const signOut = async () => {
    token.clear();
    try { await fetch('/api/session', { method: 'DELETE', credentials: 'same-origin' }); } catch { /* signed out locally anyway */ }
    setSession({ authenticated: false });
    navigate('/sign-in', { replace: true });
  };
  const current = pages.find((p) => p.path === where.path) || pages[0];
  const { Page } = current;
  return html`<a class="skip" href="#main">${t('nav.skip')}</a>
    <${Nav} path=${current.path} onSignOut=${signOut} />
    <main id="main" tabindex="-1"><${Guarded} key=${current.path}><${Page} search=${where.search} onLanguage=${changeLanguage} /><//></main>`;
}

const root = document.getElementById('app');
// The placeholder is for a UI that never starts; render adds, it does not replace.
root.textContent = '';
render(html`<${App} />`, root);
