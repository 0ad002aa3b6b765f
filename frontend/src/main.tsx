import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './style.css';
import { ThemeRoot } from './frame/ThemeRoot';
import { ForwardListView } from './forwards/ForwardListView';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ThemeRoot>
      <ForwardListView />
    </ThemeRoot>
  </StrictMode>,
);
